#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Strict UTF-8 decoding and encoding, shared by the text forms of the toolbox.
namespace dcf::toolbox::utf8 {

// Returned by decode() for a byte that does not start a well-formed sequence.
inline constexpr char32_t INVALID = 0xFFFFFFFF;
inline constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes the code point that starts at text[pos] (pos < text.size()) and moves pos past it.
// A malformed sequence (stray continuation byte, overlong form, surrogate, beyond U+10FFFF,
// truncated) gives INVALID and moves pos by one byte only; `reason`, when given, then names the
// fault as the strict decoder words it ("invalid start byte", "invalid continuation byte",
// "unexpected end of data").
inline char32_t decode(std::string_view text, std::size_t& pos, const char** reason = nullptr) {
  const auto invalid = [&](const char* why) {
    if (reason != nullptr) {
      *reason = why;
    }
    ++pos;
    return INVALID;
  };
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) {
      lo = 0xA0;
    } else if (b0 == 0xED) {
      hi = 0x9F;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) {
      lo = 0x90;
    } else if (b0 == 0xF4) {
      hi = 0x8F;
    }
  } else {
    return invalid("invalid start byte");
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (pos + i >= text.size()) {
      return invalid("unexpected end of data");
    }
    const unsigned char b = byte(pos + i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) {
      return invalid("invalid continuation byte");
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += len;
  return cp;
}

// Appends the UTF-8 form of cp (a scalar value, not a surrogate).
inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The characters of a text in UTF-8: every byte that is not a continuation byte counts one.
inline std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return count;
}

}  // namespace dcf::toolbox::utf8
