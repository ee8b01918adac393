#include "toolbox/repr.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "toolbox/utf8.hpp"

namespace dcf::toolbox {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Characters beyond ASCII that do not print: separators, format characters, private use and
// non-characters. Everything else beyond ASCII prints as it is.
constexpr std::array<std::pair<char32_t, char32_t>, 22> NON_PRINTING = {{
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0xF0000, 0xFFFFD}, {0xFFFFE, 0xFFFFF}, {0x100000, 0x10FFFF},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
}};

bool prints(char32_t cp) {
  for (const auto& [lo, hi] : NON_PRINTING) {
    if (cp >= lo && cp <= hi) {
      return false;
    }
  }
  return true;
}

void append_hex(std::string& out, const char* prefix, uint32_t value, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(HEX[(value >> shift) & 0xF]);
  }
}

char quote_for(std::string_view text) {
  return text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos
             ? '"'
             : '\'';
}

// Escapes shared by texts and byte strings; false when the byte needs more than this.
bool append_ascii_escaped(std::string& out, unsigned char c, char quote) {
  if (c == '\\' || c == static_cast<unsigned char>(quote)) {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
  } else if (c == '\t') {
    out += "\\t";
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c < 0x20 || c == 0x7F) {
    append_hex(out, "\\x", c, 2);
  } else if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    return false;
  }
  return true;
}

void append_bytes_repr(std::string& out, const Json::binary_t& bytes) {
  append_py_repr_bytes(out, std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

}  // namespace

char* write_float(char* p, double value) {
  if (std::isnan(value)) {
    return std::copy_n("nan", 3, p);
  }
  if (std::isinf(value)) {
    return value > 0 ? std::copy_n("inf", 3, p) : std::copy_n("-inf", 4, p);
  }
  // Integral values below 2^53 are exact: their digits are the shortest round-trip digits.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0 &&
      !(value == 0.0 && std::signbit(value))) {
    p = std::to_chars(p, p + 20, static_cast<int64_t>(value)).ptr;
    *p++ = '.';
    *p++ = '0';
    return p;
  }
  // Otherwise fmt gives the shortest round-trip digits, positional from 1e-4 up to below 1e16
  // and in exponent form ("1e-05", "1.5e-07", "1e+16") outside; an integral value (from 2^53,
  // or -0.0) still needs its ".0".
  char* const end = fmt::format_to(p, FMT_COMPILE("{}"), value);
  if (std::find_if(p, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
    *end = '.';
    end[1] = '0';
    return end + 2;
  }
  return end;
}

void append_float(std::string& out, double value) {
  char text[FLOAT_TEXT_MAX];
  out.append(text, static_cast<std::size_t>(write_float(text, value) - text));
}

std::string format_float(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

void append_py_repr_str(std::string& out, std::string_view text) {
  const char quote = quote_for(text);
  out.push_back(quote);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (append_ascii_escaped(out, c, quote)) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t cp = utf8::decode(text, pos);
    if (cp == utf8::INVALID) {
      append_hex(out, "\\x", c, 2);
    } else if (prints(cp)) {
      out.append(text.substr(start, pos - start));
    } else if (cp <= 0xFF) {
      append_hex(out, "\\x", cp, 2);
    } else if (cp <= 0xFFFF) {
      append_hex(out, "\\u", cp, 4);
    } else {
      append_hex(out, "\\U", cp, 8);
    }
  }
  out.push_back(quote);
}

void append_py_repr_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const char quote = quote_for(view);
  out.push_back('b');
  out.push_back(quote);
  for (const unsigned char c : view) {
    if (!append_ascii_escaped(out, c, quote)) {
      append_hex(out, "\\x", c, 2);
    }
  }
  out.push_back(quote);
}

std::string py_repr_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() + 3);
  append_py_repr_bytes(out, bytes);
  return out;
}

std::string py_repr_str(std::string_view text) {
  std::string out;
  append_py_repr_str(out, text);
  return out;
}

void append_py_repr(std::string& out, const Json& value) {
  char buf[24];
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "None";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      break;
    case Json::value_t::number_integer: {
      const auto res = std::to_chars(buf, buf + sizeof buf, value.get<int64_t>());
      out.append(buf, res.ptr);
      break;
    }
    case Json::value_t::number_unsigned: {
      const auto res = std::to_chars(buf, buf + sizeof buf, value.get<uint64_t>());
      out.append(buf, res.ptr);
      break;
    }
    case Json::value_t::number_float:
      append_float(out, value.get<double>());
      break;
    case Json::value_t::string:
      append_py_repr_str(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      append_bytes_repr(out, value.get_binary());
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) {
          out += ", ";
        }
        first = false;
        append_py_repr(out, item);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!first) {
          out += ", ";
        }
        first = false;
        append_py_repr_str(out, key);
        out += ": ";
        append_py_repr(out, item);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string py_repr_pairs(std::span<const std::pair<std::string, std::string>> pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out.push_back('(');
    append_py_repr_str(out, pairs[i].first);
    out += ", ";
    append_py_repr_str(out, pairs[i].second);
    out.push_back(')');
  }
  out.push_back(']');
  return out;
}

std::string py_repr(const Json& value) {
  std::string out;
  append_py_repr(out, value);
  return out;
}

std::string py_str(const Json& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return py_repr(value);
}

}  // namespace dcf::toolbox
