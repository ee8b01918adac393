#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

// The errors of the OCPP-J layer: one type per OCPP-J error code, all derived from OCPPError,
// and the two errors of the layer that carry no code.
namespace dcf::ocpp {

using toolbox::Json;

// An error that an OCPP-J CallError frame can carry. Never raised itself: only the ten concrete
// types below are. what() is the message text "<type name>: <description>, <details>".
class OCPPError : public dcf::Error {
 public:
  static constexpr std::string_view default_description = "";

  const std::string& description() const { return _description; }
  const Json& details() const { return _details; }

  // The code and the type name of the concrete type.
  virtual std::string_view error_code() const = 0;
  virtual std::string_view type_name() const = 0;
  // Throws this error as its concrete type.
  [[noreturn]] virtual void raise() const = 0;

  // "<ProtocolError - description=..., details={'cause': '...'}>"
  std::string repr() const;

  // Same concrete type (an attached cause aside), same description, and details equal as values
  // whatever their member order.
  bool operator==(const OCPPError& other) const;

 protected:
  OCPPError(std::string_view type_name, std::string description, Json details);

 private:
  std::string _description;
  Json _details;
};

// What tells the concrete types apart: the type name, the OCPP-J code and the description an
// error of the type gets when it is made without one.
struct OCPPErrorKind {
  std::string_view name;
  std::string_view code;
  std::string_view default_description;
};

// One concrete type per kind, derived directly from OCPPError. An absent description gives the
// kind's default description (an empty one stays empty); absent details give an empty object.
// Not final, so that std::throw_with_nested can attach the failure that caused an error.
template <const OCPPErrorKind& Kind>
class OCPPErrorOf : public OCPPError {
 public:
  static constexpr std::string_view code = Kind.code;
  static constexpr std::string_view default_description = Kind.default_description;

  explicit OCPPErrorOf(std::optional<std::string> description = std::nullopt,
                       std::optional<Json> details = std::nullopt)
      : OCPPError(Kind.name,
                  description ? std::move(*description) : std::string(Kind.default_description),
                  details ? std::move(*details) : Json::object()) {}

  std::string_view error_code() const override { return Kind.code; }
  std::string_view type_name() const override { return Kind.name; }
  [[noreturn]] void raise() const override { throw *this; }
};

namespace error_kinds {
inline constexpr OCPPErrorKind NOT_IMPLEMENTED{"NotImplementedError", "NotImplemented",
                                               "Requested Action is not known by receiver"};
inline constexpr OCPPErrorKind NOT_SUPPORTED{
    "NotSupportedError", "NotSupported",
    "Request Action is recognized but not supported by the receiver"};
inline constexpr OCPPErrorKind INTERNAL{"InternalError", "InternalError",
                                        "An internal error occurred and the receiver was not able "
                                        "to process the requested Action successfully"};
inline constexpr OCPPErrorKind PROTOCOL{"ProtocolError", "ProtocolError",
                                        "Payload for Action is incomplete"};
inline constexpr OCPPErrorKind SECURITY{
    "SecurityError", "SecurityError",
    "During the processing of Action a security issue occurred preventing receiver from "
    "completing the Action successfully"};
// OCPP-J 1.6 names this code "FormationViolation"; "FormatViolation" is a later version's name
// for it, which a received CallError may carry too (OCPPErrorType::also_read).
inline constexpr OCPPErrorKind FORMAT_VIOLATION{
    "FormatViolationError", "FormationViolation",
    "Payload for Action is syntactically incorrect or structure for Action"};
inline constexpr OCPPErrorKind PROPERTY_CONSTRAINT_VIOLATION{
    "PropertyConstraintViolationError", "PropertyConstraintViolation",
    "Payload is syntactically correct but at least one field contains an invalid value"};
inline constexpr OCPPErrorKind OCCURENCE_CONSTRAINT_VIOLATION{
    "OccurenceConstraintViolationError", "OccurenceConstraintViolation",
    "Payload for Action is syntactically correct but at least one of the fields violates "
    "occurence constraints"};
inline constexpr OCPPErrorKind TYPE_CONSTRAINT_VIOLATION{
    "TypeConstraintViolationError", "TypeConstraintViolation",
    "Payload for Action is syntactically correct but at least one of the fields violates data "
    "type constraints (e.g. \u201csomestring\u201d: 12)"};
inline constexpr OCPPErrorKind GENERIC{"GenericError", "GenericError",
                                       "Any other error not all other OCPP defined errors"};
}  // namespace error_kinds

// Not the toolbox's dcf::NotImplementedError: this one is the OCPP-J code "NotImplemented".
using NotImplementedError = OCPPErrorOf<error_kinds::NOT_IMPLEMENTED>;
using NotSupportedError = OCPPErrorOf<error_kinds::NOT_SUPPORTED>;
using InternalError = OCPPErrorOf<error_kinds::INTERNAL>;
using ProtocolError = OCPPErrorOf<error_kinds::PROTOCOL>;
using SecurityError = OCPPErrorOf<error_kinds::SECURITY>;
using FormatViolationError = OCPPErrorOf<error_kinds::FORMAT_VIOLATION>;
using PropertyConstraintViolationError = OCPPErrorOf<error_kinds::PROPERTY_CONSTRAINT_VIOLATION>;
using OccurenceConstraintViolationError = OCPPErrorOf<error_kinds::OCCURENCE_CONSTRAINT_VIOLATION>;
using TypeConstraintViolationError = OCPPErrorOf<error_kinds::TYPE_CONSTRAINT_VIOLATION>;
using GenericError = OCPPErrorOf<error_kinds::GENERIC>;

// One entry of the registry of the ten types: the code, a maker of an error of the type, and
// another code that a received CallError may carry for the same type (empty: none).
struct OCPPErrorType {
  std::string_view code;
  std::unique_ptr<OCPPError> (*make)(std::optional<std::string> description,
                                     std::optional<Json> details);
  std::string_view also_read = {};

  // Whether a received code names this type.
  constexpr bool reads(std::string_view received) const {
    return received == code || (!also_read.empty() && received == also_read);
  }
};

namespace detail {
template <class E>
std::unique_ptr<OCPPError> make_error(std::optional<std::string> description,
                                      std::optional<Json> details) {
  return std::make_unique<E>(std::move(description), std::move(details));
}
template <class E>
constexpr OCPPErrorType error_type(std::string_view also_read = {}) {
  return {E::code, &make_error<E>, also_read};
}
}  // namespace detail

// The ten types in the order in which a received error code is looked up.
inline constexpr std::array<OCPPErrorType, 10> OCPP_ERROR_TYPES = {
    detail::error_type<NotImplementedError>(),
    detail::error_type<NotSupportedError>(),
    detail::error_type<InternalError>(),
    detail::error_type<ProtocolError>(),
    detail::error_type<SecurityError>(),
    detail::error_type<FormatViolationError>("FormatViolation"),
    detail::error_type<PropertyConstraintViolationError>(),
    detail::error_type<OccurenceConstraintViolationError>(),
    detail::error_type<TypeConstraintViolationError>(),
    detail::error_type<GenericError>(),
};

// A payload that cannot be validated (a frame that is neither a Call nor a CallResult).
class ValidationError : public dcf::Error {
 public:
  using dcf::Error::Error;
};

// A received CallError frame whose code none of the ten types has.
class UnknownCallErrorCodeError : public dcf::Error {
 public:
  using dcf::Error::Error;
};

}  // namespace dcf::ocpp
