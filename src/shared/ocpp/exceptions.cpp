#include "ocpp/exceptions.hpp"

#include "ocpp/json_equality.hpp"
#include "toolbox/repr.hpp"

namespace dcf::ocpp {

namespace {

std::string message_text(std::string_view type_name, const std::string& description,
                         const Json& details) {
  std::string text(type_name);
  text += ": ";
  text += description;
  text += ", ";
  text += toolbox::py_str(details);
  return text;
}

}  // namespace

OCPPError::OCPPError(std::string_view type_name, std::string description, Json details)
    : dcf::Error(message_text(type_name, description, details)),
      _description(std::move(description)),
      _details(std::move(details)) {}

std::string OCPPError::repr() const {
  std::string text = "<";
  text += type_name();
  text += " - description=";
  text += _description;
  text += ", details=";
  text += toolbox::py_str(_details);
  text += '>';
  return text;
}

bool OCPPError::operator==(const OCPPError& other) const {
  return type_name() == other.type_name() && _description == other._description &&
         json_equal(_details, other._details);
}

}  // namespace dcf::ocpp
