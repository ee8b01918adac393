#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

namespace dcf::toolbox {

// The double nearest to a checked decimal text "[-]digits[.digits][(e|E)[+|-]digits]" (either
// digit run may be empty, not both). A value too large for a double gives an infinity and one
// too close to zero gives zero, as the system's readers of numbers do.
inline double decimal_to_double(std::string_view text) {
  double value = 0.0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc::result_out_of_range) {
    return value;
  }
  // The decimal order of the value decides: the count of integer digits from the first non-zero
  // one (or minus the zeros that start the fraction) plus the exponent.
  const bool negative = text.front() == '-';
  std::size_t i = negative ? 1 : 0;
  int64_t order = 0;
  bool seen_nonzero = false;
  bool in_fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      in_fraction = true;
    } else if (!seen_nonzero) {
      if (c != '0') {
        seen_nonzero = true;
        order += in_fraction ? 0 : 1;
      } else if (in_fraction) {
        --order;
      }
    } else if (!in_fraction) {
      ++order;
    }
  }
  if (i < text.size()) {
    ++i;
    const bool exp_negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
      ++i;
    }
    int64_t exponent = 0;
    for (; i < text.size() && exponent < 1'000'000'000; ++i) {
      exponent = exponent * 10 + (text[i] - '0');
    }
    order += exp_negative ? -exponent : exponent;
  }
  value = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -value : value;
}

}  // namespace dcf::toolbox
