#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace dcf::appupdater::testing {

struct Entry {
  std::string name;
  std::string content;
  mode_t mode = 0100644;  // stored in the upper 16 bits of the external attributes
  // When not 0: the content is this many zero bytes instead, streamed into the archive (so a
  // large entry costs the test no memory; it compresses about a thousand to one).
  uint64_t zeros = 0;
};

// An Ed25519 key pair of the test.
struct KeyPair {
  std::array<unsigned char, 32> public_key{};
  std::array<unsigned char, 64> secret_key{};
  std::string public_hex() const;
  static KeyPair make();
};

// The MANIFEST text of the entries.
std::string manifest_of(const std::vector<Entry>& entries);
// The hexadecimal Ed25519 signature of `text`.
std::string sign(const std::string& text, const KeyPair& key);

// Writes a zip archive of the entries, in order.
void write_zip(const std::filesystem::path& path, const std::vector<Entry>& entries);
// The entries plus their MANIFEST and MANIFEST.sig signed with `key`.
std::vector<Entry> signed_entries(const std::vector<Entry>& entries, const KeyPair& key);

// A release tree of the given version: VERSION, an executable and a nested data file.
std::vector<Entry> release(const std::string& version);

}  // namespace dcf::appupdater::testing
