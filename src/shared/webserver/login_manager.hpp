#pragma once

#include "webserver/framework/login.hpp"

namespace dcf::webserver {

// The one login manager of the set-up application, made without settings; the web set-up
// process configures it and binds it to its application.
framework::LoginManager& login_manager();

}  // namespace dcf::webserver
