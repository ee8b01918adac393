#pragma once

namespace dcf::toolbox {

// The double nearest to `value` rounded to `ndigits` (0 or more) decimal places, decided on the
// exact binary value with a tie going to the even digit: 0.125 gives 0.12, 0.375 gives 0.38,
// 2.675 (just below in binary) gives 2.67, -0.001 gives -0.0. NaN and infinities stay as they
// are.
double round_half_even(double value, int ndigits);

}  // namespace dcf::toolbox
