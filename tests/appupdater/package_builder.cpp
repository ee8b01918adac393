#include "tests/appupdater/package_builder.hpp"

#include <sodium.h>
#include <zip.h>

#include <cstdio>
#include <stdexcept>

namespace dcf::appupdater::testing {

std::string KeyPair::public_hex() const {
  char text[65];
  sodium_bin2hex(text, sizeof text, public_key.data(), public_key.size());
  return text;
}

KeyPair KeyPair::make() {
  if (sodium_init() < 0) {
    throw std::runtime_error("sodium");
  }
  KeyPair pair;
  crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

std::string manifest_of(const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& e : entries) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(e.content.data()),
                       e.content.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(e.mode));
    text += std::string(hex) + " " + std::to_string(e.content.size()) + " " + mode + " " + e.name +
            "\n";
  }
  return text;
}

std::string sign(const std::string& text, const KeyPair& key) {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), key.secret_key.data());
  char hex[2 * crypto_sign_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, signature, sizeof signature);
  return std::string(hex) + "\n";
}

void write_zip(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    throw std::runtime_error("cannot make " + path.string());
  }
  for (const Entry& e : entries) {
    zip_source_t* source = zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("cannot add " + e.name);
    }
    zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::vector<Entry> signed_entries(const std::vector<Entry>& entries, const KeyPair& key) {
  std::vector<Entry> all = entries;
  const std::string manifest = manifest_of(entries);
  all.push_back({"MANIFEST", manifest});
  all.push_back({"MANIFEST.sig", sign(manifest, key)});
  return all;
}

std::vector<Entry> release(const std::string& version) {
  return {{"VERSION", version + "\n"},
          {"bin/dc_faxon", "#!/bin/sh\necho " + version + "\n", 0100755},
          {"src/updater/files/readme.txt", "resources of " + version + "\n"}};
}

}  // namespace dcf::appupdater::testing
