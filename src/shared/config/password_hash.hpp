#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "toolbox/json.hpp"

// The set-up password (NETWORK user_pass) is stored as a salted hash: libsodium's Argon2id
// string, which carries its salt and limits. Every write of the property goes through
// stored_value(); readers only compare against it with matches_stored_password().
namespace dcf::config {

// Whether the property is the one stored as a hash ("user_pass"), by name as the store's
// secrets are.
bool is_hashed_property(std::string_view pty);

// Whether the text is in the stored hash form ("$argon2id$...").
bool is_password_hash(std::string_view text);

// The Argon2id string of a password, with a fresh salt. dcf::RuntimeError when the hash cannot
// be made (out of memory).
std::string hash_password(std::string_view password);

// The value to store for a user setting: for the hashed property the hash of the value's text,
// whatever that text looks like (a new password may well begin "$argon2id$"); any other value
// unchanged. Hashes already stored are never written through here: the store's files are read
// back as they are (a stored "$argon2id$" text is a hash, any other text a password in the clear
// from an older release, hashed at start-up).
toolbox::Json stored_value(std::string_view pty, const toolbox::Json& value);

// Whether `typed` is the password of the stored value: verified against it when it is a hash,
// else (a default the store answers while nothing is stored) compared with its text in
// constant time.
bool matches_stored_password(const toolbox::Json& stored, std::string_view typed);

// The same for a log-in, with one hash check of the same limits whatever is compared, so that
// the time of a refusal tells nothing: `stored` none (the name typed is no user's) and a stored
// text in the clear are checked against a stand-in hash as well.
bool matches_login_password(const std::optional<toolbox::Json>& stored, std::string_view typed);

// Makes the stand-in hash of matches_login_password now (a process does so before its threads).
void prepare_login_checks();

}  // namespace dcf::config
