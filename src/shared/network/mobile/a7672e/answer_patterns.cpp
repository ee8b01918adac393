#include "network/mobile/a7672e/answer_patterns.hpp"

#include <algorithm>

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

std::string_view strip_quotes(std::string_view text) {
  const std::size_t first = text.find_first_not_of('"');
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of('"') - first + 1);
}

std::optional<std::size_t> match_ipv4(std::string_view text) {
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') {
        return std::nullopt;
      }
      ++at;
    }
    const std::size_t digits = leading_digits(text.substr(at)).size();
    // A run longer than three digits cannot be followed by the next dot; the last part takes
    // three of them and leaves the rest.
    if (digits == 0 || (part < 3 && digits > 3)) {
      return std::nullopt;
    }
    at += part < 3 ? digits : std::min<std::size_t>(digits, 3);
  }
  return at;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_space_char(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

}  // namespace dcf::network::mobile::a7672e
