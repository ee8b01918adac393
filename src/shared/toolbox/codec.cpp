#include "toolbox/codec.hpp"

#include <utility>

namespace dcf::toolbox {

namespace {

std::string_view bytes_view(const Json& value) {
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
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
  std::string_view text;
  if (value.is_string()) {
    text = value.get_ref<const std::string&>();
  } else if (value.is_binary()) {
    text = bytes_view(value);
    if (text.starts_with("\xEF\xBB\xBF")) {
      text.remove_prefix(3);  // a UTF-8 byte-order mark
    }
  } else {
    return value;
  }
  if (auto decoded = try_parse_json(text)) {
    return std::move(*decoded);
  }
  return value;
}

}  // namespace dcf::toolbox
