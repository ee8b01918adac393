#include <iterator>
#include <string>
#include <string_view>

#include "ocpp/charge_point.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::ocpp {

namespace {

bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// White space as a Unicode-aware \S refuses it.
bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Step 1: each match of "(.)([A-Z][a-z]+)", left to right without overlap, gets an underscore
// between its two groups; a match consumes the character before its capital. The character may
// be of several bytes: only its last one is looked at, which comes to the same.
std::string split_capitalised_words(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  std::size_t i = 0;
  while (i < key.size()) {
    if (key[i] != '\n' && i + 2 < key.size() && is_upper(key[i + 1]) && is_lower(key[i + 2])) {
      std::size_t end = i + 3;
      while (end < key.size() && is_lower(key[end])) {
        ++end;
      }
      out += key[i];
      out += '_';
      out.append(key.substr(i + 1, end - i - 1));
      i = end;
    } else {
      out += key[i];
      ++i;
    }
  }
  return out;
}

// Step 2: each match of "([a-z0-9])([A-Z])(?=\S)" gets an underscore between its groups; the
// look-ahead wants one more character that is no white space, so a final capital stays joined.
std::string split_after_small_letters(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  std::size_t i = 0;
  while (i < key.size()) {
    bool match = false;
    if ((is_lower(key[i]) || is_digit(key[i])) && i + 2 < key.size() && is_upper(key[i + 1])) {
      std::size_t next = i + 2;
      const char32_t cp = toolbox::utf8::decode(key, next);
      match = cp == toolbox::utf8::INVALID || !is_space(cp);
    }
    if (match) {
      out += key[i];
      out += '_';
      out += key[i + 1];
      i += 2;
    } else {
      out += key[i];
      ++i;
    }
  }
  return out;
}

std::string camel_to_snake_key(std::string_view key) {
  bool has_capital = false;
  for (const char c : key) {
    has_capital = has_capital || is_upper(c);
  }
  if (!has_capital) {
    return std::string(key);  // nothing to split and nothing to lower-case
  }
  std::string out = split_after_small_letters(split_capitalised_words(key));
  for (char& c : out) {
    if (is_upper(c)) {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string snake_to_camel_key(std::string_view key) {
  if (key.find('_') == std::string_view::npos && key.find("soc") == std::string_view::npos) {
    return std::string(key);
  }
  std::string replaced;
  replaced.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    if (key.substr(i, 3) == "soc") {
      replaced += "SoC";
      i += 3;
    } else {
      replaced += key[i];
      ++i;
    }
  }
  std::string out;
  out.reserve(replaced.size());
  bool first_component = true;
  bool component_start = true;
  for (const char c : replaced) {
    if (c == '_') {
      first_component = false;
      component_start = true;
      continue;
    }
    out +=
        component_start && !first_component && is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
    component_start = false;
  }
  return out;
}

// The walk shared by the three functions: maps rebuilt with converted keys (entries whose value
// is null left out when drop_nulls), lists item by item, everything else as it is.
template <class KeyFn>
Json walk(const Json& data, const KeyFn& convert_key, bool drop_nulls) {
  if (data.is_object()) {
    Json out = Json::object();
    for (const auto& [key, value] : data.items()) {
      if (drop_nulls && value.is_null()) {
        continue;
      }
      out[convert_key(key)] = walk(value, convert_key, drop_nulls);
    }
    return out;
  }
  if (data.is_array()) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(data.size());
    for (const Json& item : data) {
      if (drop_nulls && item.is_null()) {
        continue;
      }
      out.push_back(walk(item, convert_key, drop_nulls));
    }
    return out;
  }
  return data;
}

// snake_to_camel_case then remove_nones in one pass over a value it owns, its texts moved
// rather than copied. A map keeps its nulls until all its keys are in, so that keys which meet
// end as they would in two passes: in the place of the first, with the value of the last.
Json to_wire(Json&& data) {
  if (data.is_object()) {
    Json out = Json::object();
    auto& entries = out.get_ref<Json::object_t&>();
    entries.reserve(data.size());
    for (auto& [key, value] : data.get_ref<Json::object_t&>()) {
      out[snake_to_camel_key(key)] = to_wire(std::move(value));
    }
    for (auto it = entries.begin(); it != entries.end();) {
      it = it->second.is_null() ? entries.erase(it) : std::next(it);
    }
    return out;
  }
  if (data.is_array()) {
    auto& items = data.get_ref<Json::array_t&>();
    std::erase_if(items, [](const Json& item) { return item.is_null(); });
    for (Json& item : items) {
      item = to_wire(std::move(item));
    }
    return std::move(data);
  }
  return std::move(data);
}

}  // namespace

Json to_wire_payload(Json fields) {
  return to_wire(std::move(fields));
}

Json camel_to_snake_case(const Json& data) {
  return walk(data, camel_to_snake_key, false);
}

Json snake_to_camel_case(const Json& data) {
  return walk(data, snake_to_camel_key, false);
}

Json remove_nones(const Json& data) {
  return walk(
      data, [](const std::string& key) -> const std::string& { return key; }, true);
}

}  // namespace dcf::ocpp
