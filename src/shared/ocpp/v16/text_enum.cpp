#include "ocpp/v16/text_enum.hpp"

#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::ocpp::v16 {

namespace detail {

void throw_not_a_member(std::string_view value, std::string_view enumeration) {
  throw ValueError(toolbox::py_repr_str(value) + " is not a valid " + std::string(enumeration));
}

void throw_no_such_name(std::string_view name) {
  throw KeyError(std::string(name));
}

}  // namespace detail

void check_json_text(const toolbox::Json& json) {
  if (!json.is_string()) {
    throw TypeError("an enumeration member is read from a JSON string, not " +
                    toolbox::py_repr(json));
  }
}

}  // namespace dcf::ocpp::v16
