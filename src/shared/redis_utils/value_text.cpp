#include "redis_utils/value_text.hpp"

#include <charconv>

#include "redis_utils/errors.hpp"
#include "toolbox/codec.hpp"

namespace dcf::redis_utils {
namespace {

const char* type_name(const toolbox::Json& value) {
  switch (value.type()) {
    case toolbox::Json::value_t::null:
      return "NoneType";
    case toolbox::Json::value_t::boolean:
      return "bool";
    case toolbox::Json::value_t::array:
      return "list";
    case toolbox::Json::value_t::object:
      return "dict";
    default:
      return "object";
  }
}

}  // namespace

std::string_view value_text(const toolbox::Json& value, bool conversion, std::string& storage) {
  if (conversion) {
    return toolbox::convert_type_to_str(value, storage);
  }
  if (value.is_string()) {
    return value.get_ref<const std::string&>();
  }
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  if (value.is_number_unsigned()) {
    storage = std::to_string(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    storage = std::to_string(value.get<int64_t>());
  } else if (value.is_number_float()) {
    storage = toolbox::dump_json(value);
  } else {
    throw DataError(std::string("Invalid input of type: '") + type_name(value) +
                    "'. Convert to a bytes, string, int or float first.");
  }
  return storage;
}

NumberText::NumberText(int64_t value) {
  auto res = std::to_chars(_buf, _buf + sizeof(_buf), value);
  _len = static_cast<size_t>(res.ptr - _buf);
}

NumberText::NumberText(double value) {
  auto res = std::to_chars(_buf, _buf + sizeof(_buf), value);
  _len = static_cast<size_t>(res.ptr - _buf);
}

}  // namespace dcf::redis_utils
