#include "toolbox/codec.hpp"

#include <cstdint>
#include <utility>

#include "toolbox/utf8.hpp"

namespace dcf::toolbox {

namespace {

std::string_view bytes_view(const Json& value) {
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

uint32_t unit_at(std::string_view bytes, std::size_t pos, int width, bool big_endian) {
  uint32_t unit = 0;
  for (int i = 0; i < width; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[pos + (big_endian ? i : width - 1 - i)]);
    unit = (unit << 8) | byte;
  }
  return unit;
}

// UTF-16 or UTF-32 bytes as UTF-8 text; nullopt when they are not well-formed.
std::optional<std::string> wide_to_utf8(std::string_view bytes, int width, bool big_endian) {
  if (bytes.size() % static_cast<std::size_t>(width) != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size(); pos += static_cast<std::size_t>(width)) {
    char32_t cp = unit_at(bytes, pos, width, big_endian);
    if (width == 2 && cp >= 0xD800 && cp <= 0xDBFF && pos + 2 < bytes.size()) {
      const uint32_t low = unit_at(bytes, pos + 2, 2, big_endian);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        pos += 2;
      }
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return std::nullopt;
    }
    utf8::append(out, cp);
  }
  return out;
}

// Raw bytes holding JSON text, in the encoding their first bytes show (UTF-8, UTF-16 or UTF-32,
// with or without a byte-order mark), read as a value; nullopt when they do not hold JSON.
std::optional<Json> parse_json_bytes(std::string_view bytes) {
  const auto starts = [&](std::string_view prefix) { return bytes.starts_with(prefix); };
  const auto at = [&](std::size_t i) { return bytes[i] != '\0'; };
  std::optional<std::string> text;
  if (starts({"\0\0\xFE\xFF", 4})) {
    text = wide_to_utf8(bytes.substr(4), 4, true);
  } else if (starts({"\xFF\xFE\0\0", 4})) {
    text = wide_to_utf8(bytes.substr(4), 4, false);
  } else if (starts("\xFE\xFF")) {
    text = wide_to_utf8(bytes.substr(2), 2, true);
  } else if (starts("\xFF\xFE")) {
    text = wide_to_utf8(bytes.substr(2), 2, false);
  } else if (starts("\xEF\xBB\xBF")) {
    return try_parse_json(bytes.substr(3));
  } else if (bytes.size() >= 4 && !at(0)) {
    text = wide_to_utf8(bytes, at(1) ? 2 : 4, true);
  } else if (bytes.size() >= 4 && !at(1)) {
    text = wide_to_utf8(bytes, at(2) || at(3) ? 2 : 4, false);
  } else if (bytes.size() == 2 && !at(0)) {
    text = wide_to_utf8(bytes, 2, true);
  } else if (bytes.size() == 2 && !at(1)) {
    text = wide_to_utf8(bytes, 2, false);
  } else {
    return try_parse_json(bytes);
  }
  if (!text) {
    return std::nullopt;
  }
  return try_parse_json(*text);
}

}  // namespace

std::string convert_type_to_str(const Json& value) {
  if (value.is_string()) {
    return value.get_ref<const std::string&>();
  }
  if (value.is_binary()) {
    return std::string(bytes_view(value));
  }
  return dump_json(value);
}

std::string_view convert_type_to_str(const Json& value, std::string& buffer) {
  buffer.clear();
  if (value.is_string()) {
    return value.get_ref<const std::string&>();
  }
  if (value.is_binary()) {
    return bytes_view(value);
  }
  dump_json(value, buffer);
  return buffer;
}

Json convert_str_to_type(std::string_view text) {
  if (auto value = try_parse_json(text)) {
    return std::move(*value);
  }
  return Json(text);
}

Json convert_str_to_type(const std::string& text) {
  return convert_str_to_type(std::string_view(text));
}

Json convert_str_to_type(const char* text) {
  return convert_str_to_type(std::string_view(text));
}

Json convert_str_to_type(std::string&& text) {
  if (auto value = try_parse_json(text)) {
    return std::move(*value);
  }
  return Json(std::move(text));
}

Json convert_str_to_type(const std::optional<std::string>& text) {
  if (!text) {
    return nullptr;
  }
  return convert_str_to_type(std::string_view(*text));
}

Json convert_str_to_type(std::optional<std::string>&& text) {
  if (!text) {
    return nullptr;
  }
  return convert_str_to_type(std::move(*text));
}

Json convert_str_to_type(const Json& value) {
  std::optional<Json> decoded;
  if (value.is_string()) {
    decoded = try_parse_json(value.get_ref<const std::string&>());
  } else if (value.is_binary()) {
    decoded = parse_json_bytes(bytes_view(value));
  }
  if (decoded) {
    return std::move(*decoded);
  }
  return value;
}

}  // namespace dcf::toolbox
