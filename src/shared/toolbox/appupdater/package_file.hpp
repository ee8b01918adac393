#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace dcf::appupdater {

// The most bytes that an entry read whole into memory may hold. A manifest lists one line of
// about 150 bytes per release file, so 4 MiB is room for some 28000 files; the signature is
// 128 hexadecimal digits and the version a short text.
inline constexpr uint64_t MAX_MANIFEST_BYTES = 4 * 1024 * 1024;
inline constexpr uint64_t MAX_SIGNATURE_BYTES = 1024;
inline constexpr uint64_t MAX_VERSION_BYTES = 1024;

// An update package opened once. The signature check, the version read and the extraction all
// read through this one open file, so a file put in the package's place meanwhile is never read.
class PackageFile {
 public:
  // InstallError "Package refused: cannot open the archive: <why>" for a file that cannot be
  // opened, is no regular file or is no zip archive.
  explicit PackageFile(const std::filesystem::path& path);
  // The package that `fd` has open (read through a duplicate; the caller keeps `fd`); `path` is
  // its name for messages only and is never opened.
  PackageFile(const std::filesystem::path& path, int fd);

  const std::filesystem::path& path() const { return _path; }
  zip_t* archive() const { return _archive.get(); }

  // The whole entry of exactly this name. dcf::ValueError with the reason when there is none,
  // when it declares or holds more than `limit` bytes (refused before anything is read, and
  // again while reading, whatever the archive declares) or when it cannot be read.
  std::string read_entry(std::string_view name, uint64_t limit) const;

 private:
  void adopt(int fd);

  struct Closer {
    void operator()(zip_t* archive) const { zip_discard(archive); }
  };
  std::filesystem::path _path;
  std::unique_ptr<zip_t, Closer> _archive;
};

}  // namespace dcf::appupdater
