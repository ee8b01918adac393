#include "webserver/framework/csrf.hpp"

#include <sodium.h>

#include <charconv>

#include "platform/clock.hpp"
#include "toolbox/constant_time.hpp"

namespace dcf::webserver::framework {
namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             platform::clock().steady_now().time_since_epoch())
      .count();
}

std::string signature(std::string_view secret_key, std::string_view session_token,
                      std::string_view stamp) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret_key.data()),
                              secret_key.size());
  crypto_auth_hmacsha256_update(
      &state, reinterpret_cast<const unsigned char*>(session_token.data()), session_token.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>("."), 1);
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(stamp.data()),
                                stamp.size());
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&state, mac);
  char hex[sizeof mac * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  return hex;
}

}  // namespace

std::string_view csrf_message(CsrfFailure failure) {
  switch (failure) {
    case CsrfFailure::None:
      return "";
    case CsrfFailure::Missing:
      return "The CSRF token is missing.";
    case CsrfFailure::Invalid:
      return "The CSRF token is invalid.";
    case CsrfFailure::Expired:
      return "The CSRF token has expired.";
    case CsrfFailure::NoSession:
      return "The CSRF session token is missing.";
  }
  return "";
}

CsrfFailure check_header_token(const Session* session, const std::optional<std::string>& token) {
  if (!token || token->empty()) {
    return CsrfFailure::Missing;
  }
  if (session == nullptr || !toolbox::equal_in_constant_time(*token, session->csrf_token())) {
    return CsrfFailure::Invalid;
  }
  return CsrfFailure::None;
}

std::string make_form_token(std::string_view secret_key, const Session& session) {
  const std::string stamp = std::to_string(now_seconds());
  return stamp + "." + signature(secret_key, session.csrf_token(), stamp);
}

CsrfFailure check_form_token(std::string_view secret_key, const Session* session,
                             const std::optional<std::string>& token) {
  if (!token || token->empty()) {
    return CsrfFailure::Missing;
  }
  if (session == nullptr) {
    return CsrfFailure::NoSession;
  }
  const std::size_t dot = token->find('.');
  if (dot == std::string::npos) {
    return CsrfFailure::Invalid;
  }
  const std::string_view stamp = std::string_view(*token).substr(0, dot);
  std::int64_t made = 0;
  if (stamp.empty() ||
      std::from_chars(stamp.data(), stamp.data() + stamp.size(), made).ec != std::errc() ||
      !toolbox::equal_in_constant_time(std::string_view(*token).substr(dot + 1),
                                       signature(secret_key, session->csrf_token(), stamp))) {
    return CsrfFailure::Invalid;
  }
  const std::int64_t age = now_seconds() - made;
  if (age < 0) {
    return CsrfFailure::Invalid;
  }
  if (age > FORM_TOKEN_LIFETIME.count()) {
    return CsrfFailure::Expired;
  }
  return CsrfFailure::None;
}

}  // namespace dcf::webserver::framework
