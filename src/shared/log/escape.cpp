#include "log/escape.hpp"

#include <cstdint>

namespace dcf::log {
namespace {

constexpr char HEX[] = "0123456789abcdef";

bool is_c1_lead(std::string_view text, std::size_t i) {
  return uint8_t(text[i]) == 0xc2 && i + 1 < text.size() && uint8_t(text[i + 1]) >= 0x80 &&
         uint8_t(text[i + 1]) <= 0x9f;
}

// U+2028 and U+2029: E2 80 A8 and E2 80 A9.
bool is_separator_lead(std::string_view text, std::size_t i) {
  return uint8_t(text[i]) == 0xe2 && i + 2 < text.size() && uint8_t(text[i + 1]) == 0x80 &&
         (uint8_t(text[i + 2]) == 0xa8 || uint8_t(text[i + 2]) == 0xa9);
}

bool needs_escape(std::string_view text, std::size_t i) {
  const uint8_t c = uint8_t(text[i]);
  return c < 0x20 || c == 0x7f || is_c1_lead(text, i) || is_separator_lead(text, i);
}

}  // namespace

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (needs_escape(text, i)) {
      return true;
    }
  }
  return false;
}

void append_escaped(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!needs_escape(text, i)) {
      continue;
    }
    out.append(text.substr(start, i - start));
    const uint8_t c = uint8_t(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0xc2) {
      const uint8_t code = uint8_t(text[++i]);
      out += "\\u00";
      out += HEX[code >> 4];
      out += HEX[code & 0xf];
    } else if (c == 0xe2) {
      i += 2;
      out += uint8_t(text[i]) == 0xa8 ? "\\u2028" : "\\u2029";
    } else {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    }
    start = i + 1;
  }
  out.append(text.substr(start));
}

}  // namespace dcf::log
