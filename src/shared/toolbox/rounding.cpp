#include "toolbox/rounding.hpp"

#include <charconv>
#include <cmath>

#include "toolbox/errors.hpp"

namespace dcf::toolbox {

double round_half_even(double value, int ndigits) {
  if (ndigits < 0) {
    throw dcf::ValueError("round_half_even takes 0 or more digits");
  }
  if (!std::isfinite(value)) {
    return value;
  }
  // The fixed form is correctly rounded from the exact binary value, ties to even; the largest
  // double has 309 integer digits.
  char text[400];
  const auto written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, ndigits);
  if (written.ec != std::errc()) {
    throw dcf::ValueError("round_half_even: too many digits");
  }
  double rounded = 0.0;
  std::from_chars(text, written.ptr, rounded);
  return rounded;
}

}  // namespace dcf::toolbox
