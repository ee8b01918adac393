#pragma once

#include <string_view>

namespace dcf::toolbox {

// Whether two texts are equal, in a time that depends neither on where they differ nor on
// their lengths: equal-length digests of both, compared in constant time.
bool equal_in_constant_time(std::string_view a, std::string_view b);

}  // namespace dcf::toolbox
