#include "toolbox/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

#include "toolbox/decimal.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::toolbox {

namespace {

bool is_space(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  }
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The length of the white space character that ends the text, or 0.
std::size_t space_before_end(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  const std::size_t len = space_at(text, start);
  return start + len == text.size() ? len : 0;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Skips digits with single underscores between them; false when there is no digit at pos or an
// underscore is not between two digits. Copies the digits to `digits` when given.
bool take_digit_run(std::string_view text, std::size_t& pos, std::string* digits = nullptr) {
  if (pos >= text.size() || !is_digit(text[pos])) {
    return false;
  }
  while (pos < text.size()) {
    if (is_digit(text[pos])) {
      if (digits != nullptr) {
        digits->push_back(text[pos]);
      }
      ++pos;
    } else if (text[pos] == '_' && pos + 1 < text.size() && is_digit(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view lower_b) {
  return a.size() == lower_b.size() &&
         std::equal(a.begin(), a.end(), lower_b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
         });
}

template <class Parts>
std::string join_parts(const Parts& parts, std::string_view separator) {
  std::size_t size = parts.empty() ? 0 : separator.size() * (parts.size() - 1);
  for (const auto& part : parts) {
    size += part.size();
  }
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) {
      out += separator;
    }
    out += parts[i];
  }
  return out;
}

}  // namespace

std::size_t space_at(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  const char32_t cp = utf8::decode(text, end);
  return cp != utf8::INVALID && is_space(cp) ? end - pos : 0;
}

std::string_view lstrip(std::string_view text) {
  while (!text.empty()) {
    const std::size_t len = space_at(text, 0);
    if (len == 0) {
      break;
    }
    text.remove_prefix(len);
  }
  return text;
}

std::string_view rstrip(std::string_view text) {
  while (!text.empty()) {
    const std::size_t len = space_before_end(text);
    if (len == 0) {
      break;
    }
    text.remove_suffix(len);
  }
  return text;
}

std::string_view strip(std::string_view text) {
  return rstrip(lstrip(text));
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t len = space_at(text, pos);
    if (len == 0) {
      if (word_start == std::string_view::npos) {
        word_start = pos;
      }
      ++pos;
      continue;
    }
    if (word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, pos - word_start));
      word_start = std::string_view::npos;
    }
    pos += len;
  }
  if (word_start != std::string_view::npos) {
    words.push_back(text.substr(word_start));
  }
  return words;
}

std::vector<std::string_view> splitlines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t line_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    std::size_t end_len = 0;
    if (c == '\n' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e') {
      end_len = 1;
    } else if (c == '\r') {
      end_len = pos + 1 < text.size() && text[pos + 1] == '\n' ? 2 : 1;
    } else if (text.substr(pos, 2) == "\xC2\x85") {
      end_len = 2;
    } else if (text.substr(pos, 3) == "\xE2\x80\xA8" || text.substr(pos, 3) == "\xE2\x80\xA9") {
      end_len = 3;
    }
    if (end_len == 0) {
      ++pos;
      continue;
    }
    lines.push_back(text.substr(line_start, pos - line_start));
    pos += end_len;
    line_start = pos;
  }
  if (line_start < text.size()) {
    lines.push_back(text.substr(line_start));
  }
  return lines;
}

int64_t parse_int(std::string_view text) {
  const std::string_view s = strip(text);
  std::size_t pos = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    ++pos;
  }
  std::string digits;
  if (!take_digit_run(s, pos, &digits) || pos != s.size()) {
    throw ValueError("invalid literal for int() with base 10: " + py_repr_str(text));
  }
  if (negative) {
    digits.insert(digits.begin(), '-');
  }
  int64_t value = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc{}) {
    throw ValueError("int too large to convert: " + py_repr_str(text));
  }
  return value;
}

double parse_float(std::string_view text) {
  const std::string_view s = strip(text);
  std::size_t pos = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    ++pos;
  }
  const std::string_view body = s.substr(pos);
  if (equals_ignoring_case(body, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // The number without its underscores, checked as it is copied.
  std::string clean;
  if (negative) {
    clean.push_back('-');
  }
  const bool has_int = take_digit_run(s, pos, &clean);
  bool has_frac = false;
  if (pos < s.size() && s[pos] == '.') {
    clean.push_back('.');
    ++pos;
    has_frac = take_digit_run(s, pos, &clean);
  }
  bool valid = has_int || has_frac;
  if (valid && pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    clean.push_back('e');
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
      clean.push_back(s[pos]);
      ++pos;
    }
    valid = take_digit_run(s, pos, &clean);
  }
  if (!valid || pos != s.size()) {
    throw ValueError("could not convert string to float: " + py_repr_str(text));
  }
  return decimal_to_double(clean);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  return join_parts(parts, separator);
}

std::string join(const std::vector<std::string_view>& parts, std::string_view separator) {
  return join_parts(parts, separator);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

void check_utf8(std::string_view text) {
  auto fail = [&](size_t pos, const char* reason) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[pos]));
    throw dcf::ValueError(std::string("'utf-8' codec can't decode byte ") + byte + " in position " +
                          std::to_string(pos) + ": " + reason);
  };
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = i;
    const char* reason = nullptr;
    if (utf8::decode(text, i, &reason) == utf8::INVALID) {
      fail(at, reason);
    }
  }
}

std::string drop_blank_lines(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::string_view line : splitlines(text)) {
    if (!strip(line).empty()) {
      if (!kept.empty()) {
        kept += '\n';
      }
      kept.append(line);
    }
  }
  return kept;
}

}  // namespace dcf::toolbox
