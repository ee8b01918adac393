#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "webserver/framework/sessions.hpp"

// Protection against requests that another site makes a browser send. Each session has one
// token. A form carries a form token made from it (signed with the application's secret key,
// valid for an hour from its making); every other state-changing request carries the session's
// token itself in a header, valid as long as the session.
namespace dcf::webserver::framework {

inline constexpr std::string_view CSRF_HEADER = "X-CSRF-Token";
inline constexpr std::string_view CSRF_FIELD = "csrf_token";
inline constexpr std::chrono::seconds FORM_TOKEN_LIFETIME{3600};

enum class CsrfFailure { None, Missing, Invalid, Expired, NoSession };

// "The CSRF token is missing.", "The CSRF token is invalid.", "The CSRF token has expired.",
// "The CSRF session token is missing."; empty for None.
std::string_view csrf_message(CsrfFailure failure);

// The header check: the session's own token, compared in constant time.
CsrfFailure check_header_token(const Session* session, const std::optional<std::string>& token);

// A form token for the session, made now (steady time of the program's clock).
std::string make_form_token(std::string_view secret_key, const Session& session);
// The form check: a token made for this session with this key, not older than an hour.
CsrfFailure check_form_token(std::string_view secret_key, const Session* session,
                             const std::optional<std::string>& token);

}  // namespace dcf::webserver::framework
