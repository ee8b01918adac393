#include "toolbox/versionmanager/version_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "toolbox/errors.hpp"
#include "toolbox/text.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::toolbox {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_word(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Advances `pos` over one or more characters of the class; false when there is none.
template <typename Pred>
bool take_run(std::string_view text, std::size_t& pos, Pred pred) {
  const std::size_t start = pos;
  while (pos < text.size() && pred(text[pos])) {
    ++pos;
  }
  return pos > start;
}

bool take_char(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

std::string os_error_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

// The first line of the file: up to the first line end (\n, \r or \r\n), without it.
std::string read_first_line(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw OSError(err, os_error_text(err, path));
  }
  std::string line;
  char buf[512];
  bool done = false;
  while (!done) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      ::close(fd);
      throw OSError(err, os_error_text(err, path));
    }
    if (n == 0) {
      break;
    }
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    const std::size_t end = chunk.find_first_of("\r\n");
    line.append(chunk.substr(0, end));
    done = end != std::string_view::npos;
  }
  ::close(fd);
  return line;
}

void require_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (toolbox::utf8::decode(text, pos) == toolbox::utf8::INVALID) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[at]));
      throw ValueError(std::string("'utf-8' codec can't decode byte ") + byte + " in position " +
                       std::to_string(at));
    }
  }
}

}  // namespace

void VersionManager::set_version_file_path(std::string file_path) {
  std::lock_guard guard(_path_mutex);
  _version_file_path = std::move(file_path);
}

std::string VersionManager::version_file_path() {
  std::lock_guard guard(_path_mutex);
  return _version_file_path;
}

void VersionManager::initialize() {
  const std::string path = version_file_path();
  if (path.empty()) {
    throw RuntimeError("Version file path is not set");
  }
  const std::string line = read_first_line(path);
  require_utf8(line);
  const std::string_view stripped = toolbox::strip(line);
  std::optional<ParsedVersion> parsed = get_version_from_string(stripped);
  if (!parsed) {
    _version.store(nullptr);
    throw RuntimeError("Cannot parse version from string: " + std::string(stripped));
  }
  _version.store(std::make_shared<const ParsedVersion>(std::move(*parsed)));
}

std::optional<ParsedVersion> VersionManager::get_version_from_string(std::string_view string) {
  std::size_t pos = 0;
  std::size_t marks[6];  // start and end of the three numbers
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && !take_char(string, pos, '.')) {
      return std::nullopt;
    }
    marks[2 * i] = pos;
    if (!take_run(string, pos, is_digit)) {
      return std::nullopt;
    }
    marks[2 * i + 1] = pos;
  }
  if (take_char(string, pos, '.') && !take_run(string, pos, is_digit)) {
    return std::nullopt;
  }
  if (take_char(string, pos, '-') && !take_run(string, pos, is_word)) {
    return std::nullopt;
  }
  if (pos != string.size()) {
    return std::nullopt;
  }
  const auto part = [&](int i) {
    return std::string(string.substr(marks[2 * i], marks[2 * i + 1] - marks[2 * i]));
  };
  return ParsedVersion{std::string(string), part(0), part(1), part(2)};
}

std::shared_ptr<const ParsedVersion> VersionManager::held() const {
  std::shared_ptr<const ParsedVersion> version = _version.load();
  if (!version) {
    throw RuntimeError("Version Manager has not been initialized");
  }
  return version;
}

}  // namespace dcf::toolbox
