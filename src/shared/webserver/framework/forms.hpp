#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolbox/json.hpp"
#include "webserver/framework/request.hpp"

namespace dcf::webserver::framework {

// A field rule: the error message when the field's input breaks it.
using Validator = std::function<std::optional<std::string>(const std::string& data)>;

// Passes any non-empty input, blanks included: "This field is required."
Validator input_required();
// Passes input of `min` to `max` characters, both included:
// "Field must be between <min> and <max> characters long."
Validator length(std::size_t min, std::size_t max);

struct FormField {
  std::string name;
  std::string label;
  std::string type;  // "text", "password", "submit"
  std::vector<Validator> validators;
  std::string css_class;
  std::string placeholder;
  // The input as typed (nothing trimmed or changed), and the rules' messages.
  std::string data;
  std::vector<std::string> errors;
};

// A form posted by a page of the application, with its CSRF token in the field "csrf_token"
// (signed with the application's secret key, valid for an hour, bound to the browser's
// session). A password field never shows its input again.
class Form {
 public:
  explicit Form(std::vector<FormField> fields) : _fields(std::move(fields)) {}

  // Takes the fields' input from a POSTed form.
  void process(Request& request);
  // A POST whose CSRF token and fields all pass their rules; the fields keep the messages.
  bool validate_on_submit(Request& request);

  FormField& field(std::string_view name);
  const std::vector<std::string>& csrf_errors() const { return _csrf_errors; }
  // Overwrites a field's input in memory (a typed password once checked).
  void wipe(std::string_view name);

  // What a template sees as the form: "csrf_token" (a token made now), "csrf_errors", and each
  // field under its name with "name", "label", "type", "data", "errors", "class",
  // "placeholder".
  toolbox::Json to_template(Request& request) const;

 private:
  std::vector<FormField> _fields;
  std::vector<std::string> _csrf_errors;
};

}  // namespace dcf::webserver::framework
