#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::toolbox {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Per byte: 0 = written as it is, 'u' = \u00XX, 'x' = beyond ASCII (decoded first), else the
// letter of its two-character escape.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) {
    table[c] = 'u';
  }
  for (int c = 0x7F; c < 0x80; ++c) {
    table[c] = 'u';
  }
  for (int c = 0x80; c < 0x100; ++c) {
    table[c] = 'x';
  }
  table['"'] = '"';
  table['\\'] = '\\';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['\b'] = 'b';
  table['\f'] = 'f';
  return table;
}
constexpr std::array<char, 256> ESCAPE = make_escape_table();

void append_u_escape(std::string& out, uint32_t unit) {
  const char esc[6] = {
      '\\',           'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF],
      HEX[unit & 0xF]};
  out.append(esc, sizeof esc);
}

// Bytes that are not UTF-8 are written as U+FFFD, so the output is always valid JSON.
void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char kind = ESCAPE[static_cast<unsigned char>(text[pos])];
    if (kind == 0) {
      ++pos;
      continue;
    }
    out.append(text.data() + run, pos - run);
    if (kind == 'x') {
      char32_t cp = utf8::decode(text, pos);
      if (cp == utf8::INVALID) {
        cp = utf8::REPLACEMENT;
      }
      if (cp >= 0x10000) {
        cp -= 0x10000;
        append_u_escape(out, 0xD800 + (cp >> 10));
        append_u_escape(out, 0xDC00 + (cp & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
    } else {
      if (kind == 'u') {
        append_u_escape(out, static_cast<unsigned char>(text[pos]));
      } else {
        const char esc[2] = {'\\', kind};
        out.append(esc, 2);
      }
      ++pos;
    }
    run = pos;
  }
  out.append(text.data() + run, pos - run);
  out.push_back('"');
}

template <class Int>
void write_int(std::string& out, Int value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void write_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
  } else {
    append_float(out, value);
  }
}

struct Separators {
  bool spaced;  // ", " and ": ", else "," and ":"
};

void append_separator(std::string& out, char c, const Separators& sep) {
  out.push_back(c);
  if (sep.spaced) {
    out.push_back(' ');
  }
}

void write_value(std::string& out, const Json& value, const Separators& sep) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get_ref<const Json::boolean_t&>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      write_int(out, value.get_ref<const Json::number_integer_t&>());
      break;
    case Json::value_t::number_unsigned:
      write_int(out, value.get_ref<const Json::number_unsigned_t&>());
      break;
    case Json::value_t::number_float:
      write_float(out, value.get_ref<const Json::number_float_t&>());
      break;
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      throw TypeError("Object of type bytes is not JSON serializable");
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_ref<const Json::array_t&>()) {
        if (!first) {
          append_separator(out, ',', sep);
        }
        first = false;
        write_value(out, item, sep);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!first) {
          append_separator(out, ',', sep);
        }
        first = false;
        write_string(out, key);
        append_separator(out, ':', sep);
        write_value(out, item, sep);
      }
      out.push_back('}');
      break;
    }
  }
}

constexpr Separators SPACED{true};
constexpr Separators COMPACT{false};

void write_document(const Json& value, std::string& out, const Separators& sep) {
  const std::size_t size_before = out.size();
  try {
    write_value(out, value, sep);
  } catch (...) {
    out.resize(size_before);  // nothing half-written stays behind
    throw;
  }
}

}  // namespace

void dump_json(const Json& value, std::string& out) {
  write_document(value, out, SPACED);
}

std::string dump_json(const Json& value) {
  std::string out;
  write_document(value, out, SPACED);
  return out;
}

std::string dump_json_compact(const Json& value) {
  std::string out;
  write_document(value, out, COMPACT);
  return out;
}

}  // namespace dcf::toolbox
