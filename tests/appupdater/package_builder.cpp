#include "tests/appupdater/package_builder.hpp"

#include <sodium.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace dcf::appupdater::testing {

namespace {

// A zip source of `size` zero bytes, made as they are read.
struct Zeros {
  uint64_t size;
  uint64_t offset = 0;
  zip_error_t error{};
};

zip_int64_t zeros_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* zeros = static_cast<Zeros*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      zeros->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const uint64_t n = std::min<uint64_t>(len, zeros->size - zeros->offset);
      std::memset(data, 0, n);
      zeros->offset += n;
      return zip_int64_t(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = zeros->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&zeros->error, data, len);
    case ZIP_SOURCE_FREE:
      delete zeros;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&zeros->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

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
    zip_source_t* source = e.zeros != 0
                               ? zip_source_function(archive, zeros_source, new Zeros{e.zeros})
                               : zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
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
