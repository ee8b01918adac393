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

std::string text_of(const toolbox::Json& stored) {
  return stored.is_string() ? stored.get<std::string>() : toolbox::py_str(stored);
}

// A hash of a random password with the limits of new hashes, made once.
const std::string& stand_in_hash() {
  static const std::string made = [] {
    ensure_sodium();
    unsigned char random[32];
    randombytes_buf(random, sizeof random);
    std::string hash =
        hash_password(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    sodium_memzero(random, sizeof random);
    return hash;
  }();
  return made;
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
  return hash_password(text);
}

bool matches_stored_password(const toolbox::Json& stored, std::string_view typed) {
  const std::string text = text_of(stored);
  if (!is_password_hash(text)) {
    return toolbox::equal_in_constant_time(text, typed);
  }
  ensure_sodium();
  return crypto_pwhash_str_verify(text.c_str(), typed.data(), typed.size()) == 0;
}

bool matches_login_password(const std::optional<toolbox::Json>& stored, std::string_view typed) {
  const std::string& stand_in = stand_in_hash();
  if (stored && is_password_hash(text_of(*stored))) {
    return matches_stored_password(*stored, typed);
  }
  // The check that a hash would cost, whose outcome does not count.
  [[maybe_unused]] const int outcome =
      crypto_pwhash_str_verify(stand_in.c_str(), typed.data(), typed.size());
  return stored && matches_stored_password(*stored, typed);
}

void prepare_login_checks() {
  (void)stand_in_hash();
}

}  // namespace dcf::config
