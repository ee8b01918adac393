#include "network/mobile/a7672e/answer_patterns.hpp"

namespace dcf::network::mobile::a7672e {

std::string_view leading_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    ++n;
  }
  return text.substr(0, n);
}

std::optional<std::vector<std::string_view>> match_digit_fields(std::string_view text,
                                                                std::size_t count) {
  std::vector<std::string_view> fields;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != ',') {
        return std::nullopt;
      }
      text.remove_prefix(1);
    }
    const std::string_view digits = leading_digits(text);
    fields.push_back(digits);
    text.remove_prefix(digits.size());
  }
  return fields;
}

}  // namespace dcf::network::mobile::a7672e
