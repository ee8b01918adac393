#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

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

// Copies the short pieces of a document (keys, texts, numbers) in a few fixed-size moves, where a
// general copy of unknown length costs a set-up larger than the piece.
inline void copy_short(char* dst, const char* src, std::size_t n) {
  if (n >= 16) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      std::memcpy(dst + i, src + i, 16);
    }
    if (i < n) {
      std::memcpy(dst + n - 16, src + n - 16, 16);
    }
  } else if (n >= 8) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      dst[i] = src[i];
    }
  }
}

// Collects the text in a buffer of its own and hands it to the output string in large pieces:
// the many short tokens of a document cost no string growth checks or calls each. `room(n)`
// makes sure that n more characters fit (n at most CHUNK) and gives where they go.
class Sink {
 public:
  explicit Sink(std::string& out) : _out(out) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  char* room(std::size_t n) {
    if (static_cast<std::size_t>(_end - _pos) < n) {
      flush();
    }
    return _pos;
  }
  void done(char* pos) { _pos = pos; }
  void put(char c) {
    *room(1) = c;
    ++_pos;
  }
  template <std::size_t N>
  void put_literal(const char (&text)[N]) {
    char* p = room(N - 1);
    std::memcpy(p, text, N - 1);
    _pos = p + N - 1;
  }
  void put(std::string_view text) {
    if (text.size() > CHUNK / 4) {
      flush();
      _out.append(text);
      return;
    }
    char* p = room(text.size());
    copy_short(p, text.data(), text.size());
    _pos = p + text.size();
  }
  void flush() {
    _out.append(_buf, static_cast<std::size_t>(_pos - _buf));
    _pos = _buf;
  }

  static constexpr std::size_t CHUNK = 2048;

 private:
  std::string& _out;
  char _buf[CHUNK];
  char* _pos = _buf;
  char* const _end = _buf + CHUNK;
};

void put_u_escape(Sink& sink, uint32_t unit) {
  char* p = sink.room(6);
  p[0] = '\\';
  p[1] = 'u';
  p[2] = HEX[(unit >> 12) & 0xF];
  p[3] = HEX[(unit >> 8) & 0xF];
  p[4] = HEX[(unit >> 4) & 0xF];
  p[5] = HEX[unit & 0xF];
  sink.done(p + 6);
}

// Bytes that are not UTF-8 are written as U+FFFD, so the output is always valid JSON.
void write_string(Sink& sink, std::string_view text) {
  sink.put('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char kind = ESCAPE[static_cast<unsigned char>(text[pos])];
    if (kind == 0) {
      ++pos;
      continue;
    }
    sink.put(text.substr(run, pos - run));
    if (kind == 'x') {
      char32_t cp = utf8::decode(text, pos);
      if (cp == utf8::INVALID) {
        cp = utf8::REPLACEMENT;
      }
      if (cp >= 0x10000) {
        cp -= 0x10000;
        put_u_escape(sink, 0xD800 + (cp >> 10));
        put_u_escape(sink, 0xDC00 + (cp & 0x3FF));
      } else {
        put_u_escape(sink, cp);
      }
    } else {
      if (kind == 'u') {
        put_u_escape(sink, static_cast<unsigned char>(text[pos]));
      } else {
        char* p = sink.room(2);
        p[0] = '\\';
        p[1] = kind;
        sink.done(p + 2);
      }
      ++pos;
    }
    run = pos;
  }
  sink.put(text.substr(run, pos - run));
  sink.put('"');
}

template <class Int>
void write_int(Sink& sink, Int value) {
  char* p = sink.room(24);
  sink.done(std::to_chars(p, p + 24, value).ptr);
}

void write_float(Sink& sink, double value) {
  if (std::isnan(value)) {
    sink.put_literal("NaN");
  } else if (std::isinf(value)) {
    if (value > 0) {
      sink.put_literal("Infinity");
    } else {
      sink.put_literal("-Infinity");
    }
  } else {
    sink.done(toolbox::write_float(sink.room(FLOAT_TEXT_MAX), value));
  }
}

struct Separators {
  bool spaced;  // ", " and ": ", else "," and ":"
};

void put_separator(Sink& sink, char c, const Separators& sep) {
  char* p = sink.room(2);
  *p++ = c;
  if (sep.spaced) {
    *p++ = ' ';
  }
  sink.done(p);
}

void write_value(Sink& sink, const Json& value, const Separators& sep) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      sink.put_literal("null");
      break;
    case Json::value_t::boolean:
      if (value.get_ref<const Json::boolean_t&>()) {
        sink.put_literal("true");
      } else {
        sink.put_literal("false");
      }
      break;
    case Json::value_t::number_integer:
      write_int(sink, value.get_ref<const Json::number_integer_t&>());
      break;
    case Json::value_t::number_unsigned:
      write_int(sink, value.get_ref<const Json::number_unsigned_t&>());
      break;
    case Json::value_t::number_float:
      write_float(sink, value.get_ref<const Json::number_float_t&>());
      break;
    case Json::value_t::string:
      write_string(sink, value.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      throw TypeError("Object of type bytes is not JSON serializable");
    case Json::value_t::array: {
      sink.put('[');
      bool first = true;
      for (const auto& item : value.get_ref<const Json::array_t&>()) {
        if (!first) {
          put_separator(sink, ',', sep);
        }
        first = false;
        write_value(sink, item, sep);
      }
      sink.put(']');
      break;
    }
    case Json::value_t::object: {
      sink.put('{');
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!first) {
          put_separator(sink, ',', sep);
        }
        first = false;
        write_string(sink, key);
        put_separator(sink, ':', sep);
        write_value(sink, item, sep);
      }
      sink.put('}');
      break;
    }
  }
}

constexpr Separators SPACED{true};
constexpr Separators COMPACT{false};

void write_document(const Json& value, std::string& out, const Separators& sep) {
  const std::size_t size_before = out.size();
  try {
    Sink sink(out);
    write_value(sink, value, sep);
    sink.flush();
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

void dump_json_compact(const Json& value, std::string& out) {
  write_document(value, out, COMPACT);
}

std::string dump_json_compact(const Json& value) {
  std::string out;
  write_document(value, out, COMPACT);
  return out;
}

}  // namespace dcf::toolbox
