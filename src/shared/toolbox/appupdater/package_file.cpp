#include "toolbox/appupdater/package_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "toolbox/appupdater/errors.hpp"
#include "toolbox/errors.hpp"

namespace dcf::appupdater {

namespace {

[[noreturn]] void refuse_open(const std::string& why) {
  throw InstallError("Package refused: cannot open the archive: " + why);
}

}  // namespace

PackageFile::PackageFile(const std::filesystem::path& path) : _path(path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    refuse_open(std::strerror(errno));
  }
  adopt(fd);
}

PackageFile::PackageFile(const std::filesystem::path& path, int fd) : _path(path) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    refuse_open(std::strerror(errno));
  }
  adopt(own);
}

void PackageFile::adopt(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    refuse_open("'" + _path.string() + "' is not a regular file");
  }
  int code = 0;
  zip_t* archive = zip_fdopen(fd, ZIP_CHECKCONS, &code);  // owns fd from here on
  if (archive == nullptr) {
    ::close(fd);
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    refuse_open(text);
  }
  _archive.reset(archive);
}

std::string PackageFile::read_entry(std::string_view name, uint64_t limit) const {
  const std::string entry(name);
  const zip_int64_t index = zip_name_locate(archive(), entry.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) {
    throw ValueError("There is no item named '" + entry + "' in the archive");
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive(), zip_uint64_t(index), 0, &stat) != 0 ||
      (stat.valid & ZIP_STAT_SIZE) == 0) {
    throw ValueError("cannot read entry '" + entry + "': " + zip_strerror(archive()));
  }
  const std::string too_large =
      "entry '" + entry + "' is larger than " + std::to_string(limit) + " bytes";
  if (stat.size > limit) {
    throw ValueError(too_large);
  }
  const std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(
      zip_fopen_index(archive(), zip_uint64_t(index), 0), zip_fclose);
  if (!file) {
    throw ValueError("cannot read entry '" + entry + "': " + zip_strerror(archive()));
  }
  std::string text;
  std::array<char, 4096> buffer;
  for (zip_int64_t n; (n = zip_fread(file.get(), buffer.data(), buffer.size())) != 0;) {
    if (n < 0) {
      throw ValueError("cannot read entry '" + entry + "': " + zip_file_strerror(file.get()));
    }
    if (text.size() + uint64_t(n) > limit) {
      throw ValueError(too_large);
    }
    text.append(buffer.data(), size_t(n));
  }
  return text;
}

}  // namespace dcf::appupdater
