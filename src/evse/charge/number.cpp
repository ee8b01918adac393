#include "src/evse/charge/number.hpp"

#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse {

Number Number::from_json(const toolbox::Json& value) {
  if (value.is_number_integer()) {
    return value.is_number_unsigned() ? Number(value.get<uint64_t>())
                                      : Number(value.get<int64_t>());
  }
  if (value.is_number_float()) {
    return Number(value.get<double>());
  }
  throw dcf::TypeError("A number was expected, not " + toolbox::py_repr(value));
}

void to_json(toolbox::Json& json, const Number& number) {
  if (number.is_whole()) {
    json = number.whole();
  } else {
    json = number.value();
  }
}

std::string to_string(const Number& number) {
  return number.is_whole() ? std::to_string(number.whole()) : toolbox::format_float(number.value());
}

}  // namespace dcf::evse
