#pragma once

#include "webserver/framework/forms.hpp"

namespace dcf::webserver::forms {

// The set-up log-in form: "username" (required), "password" (required, 4 to 64 characters),
// "submit", and the CSRF token.
class LoginForm : public framework::Form {
 public:
  static constexpr std::size_t PASSWORD_MIN = 4;
  static constexpr std::size_t PASSWORD_MAX = 64;
  LoginForm();
};

}  // namespace dcf::webserver::forms
