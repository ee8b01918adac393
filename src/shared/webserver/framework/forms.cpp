#include "webserver/framework/forms.hpp"

#include <sodium.h>

#include <stdexcept>

#include "toolbox/utf8.hpp"
#include "webserver/framework/application.hpp"
#include "webserver/framework/csrf.hpp"

namespace dcf::webserver::framework {
namespace {

std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    (void)toolbox::utf8::decode(text, pos);
  }
  return count;
}

}  // namespace

Validator input_required() {
  return [](const std::string& data) -> std::optional<std::string> {
    if (data.empty()) {
      return "This field is required.";
    }
    return std::nullopt;
  };
}

Validator length(std::size_t min, std::size_t max) {
  return [min, max](const std::string& data) -> std::optional<std::string> {
    const std::size_t n = characters(data);
    if (n < min || n > max) {
      return "Field must be between " + std::to_string(min) + " and " + std::to_string(max) +
             " characters long.";
    }
    return std::nullopt;
  };
}

void Form::process(Request& request) {
  if (request.method() != "POST") {
    return;
  }
  for (FormField& f : _fields) {
    f.data = request.form_value(f.name).value_or("");
  }
}

bool Form::validate_on_submit(Request& request) {
  if (request.method() != "POST") {
    return false;
  }
  bool valid = true;
  _csrf_errors.clear();
  const CsrfFailure failure = check_form_token(request.app().secret_key(), request.session(),
                                               request.form_value(CSRF_FIELD));
  if (failure != CsrfFailure::None) {
    _csrf_errors.emplace_back(csrf_message(failure));
    valid = false;
  }
  for (FormField& f : _fields) {
    f.errors.clear();
    for (const Validator& rule : f.validators) {
      if (std::optional<std::string> error = rule(f.data)) {
        f.errors.push_back(std::move(*error));
        valid = false;
        break;  // a field's later rules run only on input that passed the earlier ones
      }
    }
  }
  return valid;
}

FormField& Form::field(std::string_view name) {
  for (FormField& f : _fields) {
    if (f.name == name) {
      return f;
    }
  }
  throw std::invalid_argument("no form field '" + std::string(name) + "'");
}

void Form::wipe(std::string_view name) {
  std::string& data = field(name).data;
  if (!data.empty()) {
    sodium_memzero(data.data(), data.size());
  }
  data.clear();
}

toolbox::Json Form::to_template(Request& request) const {
  toolbox::Json form = toolbox::Json::object();
  form["csrf_token"] = make_form_token(request.app().secret_key(), request.ensure_session());
  form["csrf_errors"] = _csrf_errors;
  for (const FormField& f : _fields) {
    form[f.name] = {{"name", f.name},
                    {"label", f.label},
                    {"type", f.type},
                    {"data", f.type == "password" ? std::string() : f.data},
                    {"errors", f.errors},
                    {"class", f.css_class},
                    {"placeholder", f.placeholder}};
  }
  return form;
}

}  // namespace dcf::webserver::framework
