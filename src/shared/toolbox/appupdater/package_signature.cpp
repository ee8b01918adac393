#include "toolbox/appupdater/package_signature.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <zip.h>

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "toolbox/appupdater/errors.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/text.hpp"

namespace dcf::appupdater {

namespace {

struct Listed {
  std::string sha256;
  uint64_t size = 0;
  uint32_t mode = 0;
};

[[noreturn]] void refuse(const std::string& why) {
  throw InstallError("Package refused: " + why);
}

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, FileCloser>;

// Streams one entry through `consume(data, size)`.
template <typename Consume>
void read_entry(zip_t* archive, zip_uint64_t index, const std::string& name, Consume consume) {
  ZipFilePtr file(zip_fopen_index(archive, index, 0));
  if (!file) {
    refuse("cannot read entry '" + name + "': " + zip_strerror(archive));
  }
  std::array<unsigned char, 8192> buffer;
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      refuse("cannot read entry '" + name + "': " + zip_file_strerror(file.get()));
    }
    if (n == 0) {
      return;
    }
    consume(buffer.data(), static_cast<size_t>(n));
  }
}

// The whole entry, within `limit` bytes.
std::string whole_entry(const PackageFile& package, std::string_view name, uint64_t limit) {
  try {
    return package.read_entry(name, limit);
  } catch (const ValueError& e) {
    refuse(e.what());
  }
}

std::map<std::string, Listed> parse_manifest(const std::string& manifest) {
  std::map<std::string, Listed> listed;
  size_t start = 0;
  while (start < manifest.size()) {
    const size_t end = manifest.find('\n', start);
    if (end == std::string::npos) {
      refuse("manifest line without end");
    }
    const std::string line = manifest.substr(start, end - start);
    start = end + 1;
    // "<sha256> <size> <mode> <name>"; the name is the rest of the line.
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    const size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
    if (c == std::string::npos || a != 64 || c + 1 >= line.size()) {
      refuse("malformed manifest line");
    }
    Listed entry;
    entry.sha256 = line.substr(0, a);
    try {
      entry.size = std::stoull(line.substr(a + 1, b - a - 1));
      entry.mode = static_cast<uint32_t>(std::stoul(line.substr(b + 1, c - b - 1), nullptr, 8));
    } catch (const std::exception&) {
      refuse("malformed manifest line");
    }
    if (!listed.emplace(line.substr(c + 1), entry).second) {
      refuse("entry listed twice in the manifest");
    }
  }
  return listed;
}

std::string hex(const unsigned char* data, size_t n) {
  std::string text(n * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), data, n);
  text.pop_back();
  return text;
}

template <size_t N>
bool from_hex(std::string_view text, std::array<unsigned char, N>& out) {
  size_t written = 0;
  const char* end = nullptr;
  return text.size() == 2 * N &&
         sodium_hex2bin(out.data(), N, text.data(), text.size(), nullptr, &written, &end) == 0 &&
         written == N && end == text.data() + text.size();
}

}  // namespace

void verify_package(const std::filesystem::path& package, std::string_view public_key_hex) {
  verify_package(PackageFile(package), public_key_hex);
}

void verify_package(const PackageFile& package, std::string_view public_key_hex) {
  if (sodium_init() < 0) {
    refuse("the signature library cannot start");
  }
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
  if (public_key_hex.empty()) {
    refuse("no update public key is configured");
  }
  if (!from_hex(toolbox::strip(public_key_hex), key)) {
    refuse("the update public key is not 64 hexadecimal digits");
  }
  zip_t* const archive = package.archive();
  const std::string manifest = whole_entry(package, MANIFEST_ENTRY, MAX_MANIFEST_BYTES);
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  if (!from_hex(toolbox::strip(whole_entry(package, SIGNATURE_ENTRY, MAX_SIGNATURE_BYTES)),
                signature)) {
    refuse("malformed signature");
  }
  if (crypto_sign_verify_detached(signature.data(),
                                  reinterpret_cast<const unsigned char*>(manifest.data()),
                                  manifest.size(), key.data()) != 0) {
    refuse("bad signature");
  }
  std::map<std::string, Listed> listed = parse_manifest(manifest);
  std::set<std::string> seen;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) {
      refuse("unreadable entry name");
    }
    const std::string name = raw;
    if (!seen.insert(name).second) {
      refuse("entry '" + name + "' appears twice");
    }
    if (name == MANIFEST_ENTRY || name == SIGNATURE_ENTRY) {
      continue;
    }
    const auto found = listed.find(name);
    if (found == listed.end()) {
      refuse("entry '" + name + "' is not in the manifest");
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, zip_uint64_t(i), 0, &opsys, &attributes);
    const uint32_t mode = opsys == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
      refuse("the hash function cannot start");
    }
    uint64_t size = 0;
    read_entry(archive, zip_uint64_t(i), name, [&](const unsigned char* data, size_t n) {
      EVP_DigestUpdate(sha.get(), data, n);
      size += n;
    });
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    EVP_DigestFinal_ex(sha.get(), digest.data(), &digest_size);
    const Listed& entry = found->second;
    if (size != entry.size || mode != entry.mode ||
        hex(digest.data(), digest_size) != toolbox::lower(entry.sha256)) {
      refuse("entry '" + name + "' differs from the manifest");
    }
    listed.erase(found);
  }
  if (!listed.empty()) {
    refuse("entry '" + listed.begin()->first + "' of the manifest is missing");
  }
}

}  // namespace dcf::appupdater
