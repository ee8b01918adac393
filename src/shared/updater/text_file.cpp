#include "updater/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/text.hpp"

namespace dcf::updater {
namespace {

// CR LF and a lone CR become LF.
std::string translate_newlines(const std::string& raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      text.push_back(raw[i]);
      continue;
    }
    text.push_back('\n');
    if (i + 1 < raw.size() && raw[i + 1] == '\n') {
      ++i;
    }
  }
  return text;
}

}  // namespace

void throw_os_error(int err, std::string_view name) {
  throw OSError(err, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" +
                         std::string(name) + "'");
}

std::string read_text(const std::filesystem::path& path, std::string_view shown) {
  const std::string name = shown.empty() ? path.string() : std::string(shown);
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    throw_os_error(errno, name);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    throw_os_error(errno, name);
  }
  if (S_ISDIR(st.st_mode)) {
    throw_os_error(EISDIR, name);
  }
  std::string raw;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_os_error(errno, name);
    }
    if (n == 0) {
      break;
    }
    raw.append(buffer, static_cast<size_t>(n));
  }
  toolbox::check_utf8(raw);
  return translate_newlines(raw);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace dcf::updater
