#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "toolbox/decimal.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/hex_digit.hpp"
#include "toolbox/json.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::toolbox {

namespace {

// Deeper nesting is refused: the reader recurses once per level and reads outside input.
constexpr int MAX_DEPTH = 512;

// The faults of text that is valid JSON beyond the reader's limits.
constexpr const char* OUT_OF_RANGE = "Number out of range";
constexpr const char* TOO_DEEP = "Nesting too deep";

// Objects up to this many members are searched in place for a repeated name; larger ones get a
// hash index, so that input with very many members is read in linear time.
constexpr std::size_t LINEAR_LIMIT = 16;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

class MemberIndex {
 public:
  explicit MemberIndex(const Json::object_t& members)
      : _set(members.size() * 2, Hash{&members}, Equal{&members}) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      _set.insert(i);
    }
  }
  // Adds the member at index i; returns the index of an earlier member of the same name, if any.
  std::optional<std::size_t> add(std::size_t i) {
    const auto [it, inserted] = _set.insert(i);
    if (inserted) {
      return std::nullopt;
    }
    return *it;
  }

 private:
  struct Hash {
    const Json::object_t* members;
    std::size_t operator()(std::size_t i) const {
      return std::hash<std::string_view>{}(members->begin()[i].first);
    }
  };
  struct Equal {
    const Json::object_t* members;
    bool operator()(std::size_t a, std::size_t b) const {
      return members->begin()[a].first == members->begin()[b].first;
    }
  };
  std::unordered_set<std::size_t, Hash, Equal> _set;
};

// A recursive-descent reader. Failures are recorded, not thrown, so that trying text that is not
// JSON (the common case of the store codec) stays cheap.
class Reader {
 public:
  // `whole_items_of`: the nesting level (1: the document) of the container whose items a damaged
  // text yields whole or not at all; 0 keeps nothing of a text that does not read.
  explicit Reader(std::string_view text, int whole_items_of = 0)
      : _text(text), _whole_items_of(whole_items_of) {}

  bool read_document(Json& out) {
    skip_space();
    if (!read_value(out, 0)) {
      return false;
    }
    skip_space();
    if (_pos != _text.size()) {
      return fail("Extra data", _pos);
    }
    return true;
  }

  // The failure as the reader reports it: "Expecting value: line 1 column 1 (char 0)".
  // The first fault, without its position.
  std::string_view fault() const { return _error; }

  std::string error_message() const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < _error_pos; ++i) {
      if (_text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return std::string(_error) + ": line " + std::to_string(line) + " column " +
           std::to_string(_error_pos - line_start + 1) + " (char " + std::to_string(_error_pos) +
           ")";
  }

 private:
  bool fail(const char* message, std::size_t pos) {
    _error = message;
    _error_pos = pos;
    return false;
  }

  bool at_end() const { return _pos >= _text.size(); }

  void skip_space() {
    while (!at_end()) {
      const char c = _text[_pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        return;
      }
      ++_pos;
    }
  }

  bool take_word(std::string_view word) {
    if (_text.substr(_pos, word.size()) != word) {
      return false;
    }
    _pos += word.size();
    return true;
  }

  bool read_value(Json& out, int depth) {
    if (at_end()) {
      return fail("Expecting value", _pos);
    }
    switch (_text[_pos]) {
      case '{':
        return read_object(out, depth + 1);
      case '[':
        return read_array(out, depth + 1);
      case '"': {
        std::string text;
        if (!read_string(text)) {
          return false;
        }
        out = std::move(text);
        return true;
      }
      case 'n':
        return literal("null", nullptr, out);
      case 't':
        return literal("true", true, out);
      case 'f':
        return literal("false", false, out);
      case 'N':
        return literal("NaN", std::numeric_limits<double>::quiet_NaN(), out);
      case 'I':
        return literal("Infinity", std::numeric_limits<double>::infinity(), out);
      case '-':
        if (take_word("-Infinity")) {
          out = -std::numeric_limits<double>::infinity();
          return true;
        }
        return read_number(out);
      default:
        return read_number(out);
    }
  }

  template <class Value>
  bool literal(std::string_view word, Value value, Json& out) {
    if (!take_word(word)) {
      return fail("Expecting value", _pos);
    }
    out = value;
    return true;
  }

  // After an item of an object or array: the closing character ends it (`closed`), a comma
  // leads to the next item; anything else is an error.
  bool after_item(char closer, bool& closed) {
    skip_space();
    if (at_end()) {
      return fail("Expecting ',' delimiter", _pos);
    }
    if (_text[_pos] == closer) {
      ++_pos;
      closed = true;
      return true;
    }
    if (_text[_pos] != ',') {
      return fail("Expecting ',' delimiter", _pos);
    }
    ++_pos;
    skip_space();
    return true;
  }

  bool read_object(Json& out, int depth) {
    if (depth > MAX_DEPTH) {
      return fail(TOO_DEEP, _pos);
    }
    ++_pos;  // '{'
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    std::optional<MemberIndex> index;
    skip_space();
    if (!at_end() && _text[_pos] == '}') {
      ++_pos;
      return true;
    }
    while (true) {
      if (at_end() || _text[_pos] != '"') {
        return fail("Expecting property name enclosed in double quotes", _pos);
      }
      std::string name;
      if (!read_string(name)) {
        return false;
      }
      skip_space();
      if (at_end() || _text[_pos] != ':') {
        return fail("Expecting ':' delimiter", _pos);
      }
      ++_pos;
      skip_space();
      Json value;
      if (!read_value(value, depth)) {
        // Around the items taken whole, a container closes where the fault is.
        if (depth < _whole_items_of && value.is_structured()) {
          add_member(members, index, std::move(name), std::move(value));
        }
        return false;
      }
      add_member(members, index, std::move(name), std::move(value));
      bool closed = false;
      if (!after_item('}', closed)) {
        return false;
      }
      if (closed) {
        return true;
      }
    }
  }

  // A repeated name keeps its first place and takes the last value.
  static void add_member(Json::object_t& members, std::optional<MemberIndex>& index,
                         std::string&& name, Json&& value) {
    if (!index) {
      for (auto& member : members) {
        if (member.first == name) {
          member.second = std::move(value);
          return;
        }
      }
      members.emplace_back(std::move(name), std::move(value));
      if (members.size() == LINEAR_LIMIT) {
        index.emplace(members);
      }
      return;
    }
    members.emplace_back(std::move(name), std::move(value));
    if (const auto earlier = index->add(members.size() - 1)) {
      members.begin()[*earlier].second = std::move(members.back().second);
      members.pop_back();
    }
  }

  bool read_array(Json& out, int depth) {
    if (depth > MAX_DEPTH) {
      return fail(TOO_DEEP, _pos);
    }
    ++_pos;  // '['
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skip_space();
    if (!at_end() && _text[_pos] == ']') {
      ++_pos;
      return true;
    }
    while (true) {
      Json& item = items.emplace_back();
      if (!read_value(item, depth)) {
        if (depth == _whole_items_of || (depth < _whole_items_of && !item.is_structured())) {
          items.pop_back();  // cut by the fault
        }
        return false;
      }
      bool closed = false;
      if (!after_item(']', closed)) {
        return false;
      }
      if (closed) {
        return true;
      }
    }
  }

  // Four hexadecimal digits at pos; -1 when they are not there.
  int read_hex4(std::size_t pos) const {
    if (pos + 4 > _text.size()) {
      return -1;
    }
    int value = 0;
    for (std::size_t i = pos; i < pos + 4; ++i) {
      const int digit = hex_digit_value(_text[i]);
      if (digit < 0) {
        return -1;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  // A \u escape at pos (the backslash). A surrogate that is not part of a pair becomes U+FFFD.
  bool read_u_escape(std::string& out) {
    const int unit = read_hex4(_pos + 2);
    if (unit < 0) {
      return fail("Invalid \\uXXXX escape", _pos + 1);
    }
    _pos += 6;
    char32_t cp = static_cast<char32_t>(unit);
    if (cp >= 0xD800 && cp <= 0xDBFF && _text.substr(_pos, 2) == "\\u") {
      const int low = read_hex4(_pos + 2);
      if (low < 0) {
        return fail("Invalid \\uXXXX escape", _pos + 1);
      }
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        _pos += 6;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = utf8::REPLACEMENT;
    }
    utf8::append(out, cp);
    return true;
  }

  bool read_string(std::string& out) {
    const std::size_t start = _pos;
    ++_pos;  // opening quote
    std::size_t run = _pos;
    while (true) {
      if (at_end()) {
        return fail("Unterminated string starting at", start);
      }
      const auto c = static_cast<unsigned char>(_text[_pos]);
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        ++_pos;
        continue;
      }
      if (c >= 0x80) {
        if (utf8::decode(_text, _pos) == utf8::INVALID) {
          return fail("Invalid UTF-8 text", _pos - 1);
        }
        continue;
      }
      if (c < 0x20) {
        return fail("Invalid control character at", _pos);
      }
      out.append(_text.data() + run, _pos - run);
      if (c == '"') {
        ++_pos;
        return true;
      }
      // A backslash.
      if (_pos + 1 >= _text.size()) {
        return fail("Unterminated string starting at", start);
      }
      const char esc = _text[_pos + 1];
      if (esc == 'u') {
        if (!read_u_escape(out)) {
          return false;
        }
      } else {
        char plain;
        switch (esc) {
          case '"':
          case '\\':
          case '/':
            plain = esc;
            break;
          case 'b':
            plain = '\b';
            break;
          case 'f':
            plain = '\f';
            break;
          case 'n':
            plain = '\n';
            break;
          case 'r':
            plain = '\r';
            break;
          case 't':
            plain = '\t';
            break;
          default:
            return fail("Invalid \\escape", _pos);
        }
        out.push_back(plain);
        _pos += 2;
      }
      run = _pos;
    }
  }

  void skip_digits() {
    while (!at_end() && is_digit(_text[_pos])) {
      ++_pos;
    }
  }

  bool read_number(Json& out) {
    const std::size_t start = _pos;
    const bool negative = _text[_pos] == '-';
    if (negative) {
      ++_pos;
    }
    if (at_end() || !is_digit(_text[_pos])) {
      _pos = start;
      return fail("Expecting value", start);
    }
    if (_text[_pos] == '0') {
      ++_pos;
    } else {
      skip_digits();
    }
    bool has_fraction = false;
    if (_pos + 1 < _text.size() && _text[_pos] == '.' && is_digit(_text[_pos + 1])) {
      ++_pos;
      skip_digits();
      has_fraction = true;
    }
    bool has_exponent = false;
    if (!at_end() && (_text[_pos] == 'e' || _text[_pos] == 'E')) {
      std::size_t p = _pos + 1;
      if (p < _text.size() && (_text[p] == '+' || _text[p] == '-')) {
        ++p;
      }
      if (p < _text.size() && is_digit(_text[p])) {
        has_exponent = true;
        _pos = p;
        skip_digits();
      }
    }
    const char* first = _text.data() + start;
    const char* last = _text.data() + _pos;
    if (!has_fraction && !has_exponent) {
      return read_integer(out, first, last, negative, start);
    }
    out = decimal_to_double({first, static_cast<std::size_t>(last - first)});
    return true;
  }

  bool read_integer(Json& out, const char* first, const char* last, bool negative,
                    std::size_t start) {
    int64_t signed_value;
    if (std::from_chars(first, last, signed_value).ec == std::errc{}) {
      out = signed_value;
      return true;
    }
    uint64_t unsigned_value;
    if (!negative && std::from_chars(first, last, unsigned_value).ec == std::errc{}) {
      out = unsigned_value;
      return true;
    }
    _pos = start;
    return fail(OUT_OF_RANGE, start);
  }

  std::string_view _text;
  const int _whole_items_of;
  std::size_t _pos = 0;
  const char* _error = "";
  std::size_t _error_pos = 0;
};

}  // namespace

Json parse_json(std::string_view text) {
  Reader reader(text);
  Json out;
  if (!reader.read_document(out)) {
    const std::string_view fault = reader.fault();
    if (fault == OUT_OF_RANGE) {
      throw JsonLimitError(JsonLimitError::Limit::number_range, reader.error_message());
    }
    if (fault == TOO_DEEP) {
      throw JsonLimitError(JsonLimitError::Limit::depth, reader.error_message());
    }
    throw ValueError(reader.error_message());
  }
  return out;
}

Json parse_json_as_far_as_whole(std::string_view text, int whole_items_of, std::string& fault) {
  Reader reader(text, whole_items_of);
  Json out;
  fault.clear();
  if (!reader.read_document(out)) {
    fault = reader.error_message();
  }
  return out;
}

std::optional<Json> try_parse_json(std::string_view text) {
  Reader reader(text);
  std::optional<Json> out(std::in_place);
  if (!reader.read_document(*out)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace dcf::toolbox
