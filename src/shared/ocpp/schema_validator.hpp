#pragma once

#include <memory>
#include <optional>
#include <string>

#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

// A JSON Schema validator for the draft-4 subset that the OCPP payload schemas use: type (a name
// or a list of names), properties, required, additionalProperties, enum, maxLength and minLength
// (in code points), minimum and maximum (with draft 4's exclusive flags), multipleOf, items
// (one schema) and format "date-time" (an internet date-time, toolbox::read_internet_date_time;
// other formats are carried); "$schema", "id", "title" and "description" are ignored. A document
// that uses any other keyword is refused when its validator is built, so that nothing goes
// unchecked silently.
namespace dcf::ocpp {

using toolbox::Json;

// A schema document that cannot be built: another keyword, or a keyword's value of the wrong
// form. The text names the keyword and where it stands.
class SchemaError : public dcf::ValueError {
 public:
  using dcf::ValueError::ValueError;
};

// The first failure of a check.
struct SchemaFailure {
  std::string keyword;  // the violated keyword, "required"
  std::string message;  // what failed, "'idTag' is a required property"
  // The message, then the keyword with its schema path and the schema there, then the instance
  // path and the failing value.
  std::string report;
  // The failing member, "expiryDate" or "chargingSchedule.chargingSchedulePeriod[0]"; empty for
  // the payload itself.
  std::string field;
};

// A failure as an error, to be attached as the cause of the error it leads to; what() is the
// full report.
class SchemaViolation : public dcf::ValueError {
 public:
  explicit SchemaViolation(SchemaFailure failure)
      : dcf::ValueError(failure.report), _failure(std::move(failure)) {}
  const SchemaFailure& failure() const { return _failure; }

 private:
  SchemaFailure _failure;
};

class SchemaValidator {
 public:
  // Builds the validator of a parsed schema document (kept inside); throws SchemaError.
  explicit SchemaValidator(Json schema);
  ~SchemaValidator();
  SchemaValidator(const SchemaValidator&) = delete;
  SchemaValidator& operator=(const SchemaValidator&) = delete;

  // The first failure in document order (keywords as written, properties in the schema's order,
  // items in order), or none when the value conforms.
  std::optional<SchemaFailure> first_failure(const Json& instance) const;

  struct Node;

 private:
  Json _schema;  // the nodes point into it
  std::unique_ptr<Node> _root;
};

}  // namespace dcf::ocpp
