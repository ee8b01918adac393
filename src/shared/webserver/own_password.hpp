#pragma once

#include <string_view>

#include "webserver/framework/request.hpp"
#include "webserver/framework/routing.hpp"

// A log-in with the factory password (the installation's default, the same on every station
// built from one installation file) opens a session that owes a password of the installer's own.
// Until the credentials save has stored one, that session reaches only the set-up page itself,
// the credentials save, the log-in and the log-out: every other route of the set-up groups
// answers 403 {"error": OWN_PASSWORD_FIRST} and does nothing.
namespace dcf::webserver {

inline constexpr std::string_view OWN_PASSWORD_FIRST = "Choose your own password before going on";

// Marks the request's session (the one a log-in has just opened) as owing its own password.
void owe_own_password(framework::Request& request);
// Whether the request's session owes its own password.
bool owes_own_password(framework::Request& request);
// The request's session has stored its own password.
void own_password_stored(framework::Request& request);

// The group with its routes as they are, each view but those that such a session may reach
// answering it with the refusal above.
framework::Blueprint with_own_password_first(const framework::Blueprint& blueprint);

}  // namespace dcf::webserver
