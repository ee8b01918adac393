#include "updater/installation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/unique_fd.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/text.hpp"
#include "updater/errors.hpp"
#include "updater/text_file.hpp"

namespace dcf::updater {
namespace {

namespace fs = std::filesystem;

// A file of the system's temporary folder holding a text, removed when the object goes.
class TemporaryText {
 public:
  explicit TemporaryText(std::string_view content) {
    std::string name = (fs::temp_directory_path() / "dcf-update.XXXXXX").string();
    platform::UniqueFd fd(::mkstemp(name.data()));
    if (fd.get() < 0) {
      throw_os_error(errno, name);
    }
    _path = name;
    while (!content.empty()) {
      const ssize_t n = ::write(fd.get(), content.data(), content.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        const int err = errno;
        remove();
        throw_os_error(err, name);
      }
      content.remove_prefix(static_cast<size_t>(n));
    }
  }
  ~TemporaryText() { remove(); }
  TemporaryText(const TemporaryText&) = delete;
  TemporaryText& operator=(const TemporaryText&) = delete;

  const fs::path& path() const { return _path; }

 private:
  void remove() {
    if (!_path.empty()) {
      ::unlink(_path.c_str());
      _path.clear();
    }
  }

  fs::path _path;
};

}  // namespace

FileMode::FileMode(std::string digits) : _text(std::move(digits)) {
  bool ok = !_text.empty() && _text.size() <= 4;
  for (char c : _text) {
    ok = ok && c >= '0' && c <= '7';
  }
  if (!ok) {
    throw ValueError("invalid file mode: '" + _text + "'");
  }
}

FileMode FileMode::of_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return FileMode("644");
  }
  char digits[8];
  std::snprintf(digits, sizeof digits, "%o", static_cast<unsigned>(st.st_mode & 07777));
  return FileMode(std::string(digits));
}

toolbox::CallResult run_checked(const toolbox::SysCaller& caller,
                                const std::vector<std::string>& args,
                                const toolbox::CallOptions& options) {
  toolbox::CallResult result = caller.call_args(args, options);
  if (result.exit_code != 0) {
    throw CommandFailed("Command '" + toolbox::shell_join(args) + "' failed with exit code " +
                        std::to_string(result.exit_code) + ": " +
                        std::string(toolbox::strip(result.err)));
  }
  return result;
}

fs::path staging_path(const fs::path& destination) {
  return destination.parent_path() / ("." + destination.filename().string() + "~");
}

void install_file(const toolbox::SysCaller& caller, const fs::path& source,
                  const fs::path& destination, const FileMode& mode) {
  const std::string staged = staging_path(destination).string();
  run_checked(caller, {"sudo", "cp", source.string(), staged});
  run_checked(caller, {"sudo", "chmod", mode.text(), staged});
  run_checked(caller, {"sync", staged});
  run_checked(caller, {"sudo", "mv", "-f", "-T", staged, destination.string()});
}

void install_text(const toolbox::SysCaller& caller, std::string_view content,
                  const fs::path& destination, const FileMode& mode) {
  TemporaryText text(content);
  install_file(caller, text.path(), destination, mode);
}

}  // namespace dcf::updater
