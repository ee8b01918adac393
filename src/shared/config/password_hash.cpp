#include "config/password_hash.hpp"

#include <sodium.h>

#include "toolbox/codec.hpp"
#include "toolbox/constant_time.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::config {
namespace {

constexpr std::string_view kPrefix = "$argon2id$";
// Two passes over 19 MiB: a check takes a small part of a second on a Raspberry-Pi-class
// board; the limits are part of each stored string, so they may change for new hashes.
constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = 19u << 20;

void ensure_sodium() {
  if (sodium_init() < 0) {
    throw dcf::RuntimeError("libsodium could not be initialised");
  }
}

}  // namespace

bool is_hashed_property(std::string_view pty) {
  return pty == "user_pass";
}

bool is_password_hash(std::string_view text) {
  return text.starts_with(kPrefix);
}

std::string hash_password(std::string_view password) {
  ensure_sodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kOpsLimit, kMemLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw dcf::RuntimeError("The password could not be hashed");
  }
  return out;
}

toolbox::Json stored_value(std::string_view pty, const toolbox::Json& value) {
  if (!is_hashed_property(pty)) {
    return value;
  }
  const std::string text =
      value.is_string() ? value.get<std::string>() : toolbox::convert_type_to_str(value);
  if (is_password_hash(text)) {
    return text;
  }
  return hash_password(text);
}

bool matches_stored_password(const toolbox::Json& stored, std::string_view typed) {
  const std::string text = stored.is_string() ? stored.get<std::string>() : toolbox::py_str(stored);
  if (!is_password_hash(text)) {
    return toolbox::equal_in_constant_time(text, typed);
  }
  ensure_sodium();
  return crypto_pwhash_str_verify(text.c_str(), typed.data(), typed.size()) == 0;
}

}  // namespace dcf::config
