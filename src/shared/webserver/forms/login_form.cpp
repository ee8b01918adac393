#include "webserver/forms/login_form.hpp"

namespace dcf::webserver::forms {

LoginForm::LoginForm()
    : Form({{.name = "username",
             .label = "Username",
             .type = "text",
             .validators = {framework::input_required()},
             .css_class = "inputFld",
             .placeholder = "User"},
            {.name = "password",
             .label = "Password",
             .type = "password",
             .validators = {framework::input_required(),
                            framework::length(PASSWORD_MIN, PASSWORD_MAX)},
             .css_class = "inputFld",
             .placeholder = "Password"},
            {.name = "submit", .label = "Access", .type = "submit", .css_class = "btn btnLight"}}) {
}

}  // namespace dcf::webserver::forms
