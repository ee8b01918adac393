#include "updater/installation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>

#include "toolbox/errors.hpp"
#include "toolbox/misc/files.hpp"
#include "toolbox/text.hpp"
#include "updater/errors.hpp"
#include "updater/text_file.hpp"

namespace dcf::updater {
namespace {

namespace fs = std::filesystem;

constexpr mode_t NEW_FILE_MODE = 0644;

// Whether this process may make and rename files in the destination's folder itself.
bool may_write_folder_of(const fs::path& destination) {
  fs::path folder = destination.parent_path();
  if (folder.empty()) {
    folder = ".";
  }
  return ::geteuid() == 0 || ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

fs::path installer_path() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    throw_os_error(error.value(), "/proc/self/exe");
  }
  return self.parent_path() / INSTALLER_PROGRAM;
}

std::string read_bytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw_os_error(errno, path.string());
  }
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw_os_error(err, path.string());
    }
    if (n == 0) {
      break;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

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

mode_t FileMode::bits() const {
  return static_cast<mode_t>(std::stoul(_text, nullptr, 8));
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

void install_here(std::string_view content, const fs::path& destination,
                  const std::optional<FileMode>& mode) {
  toolbox::atomic_write(destination, content,
                        {.mode = mode ? std::optional<mode_t>(mode->bits()) : std::nullopt,
                         .new_mode = NEW_FILE_MODE,
                         .keep_owner = ::geteuid() == 0});
}

void install_text(const toolbox::SysCaller& caller, std::string_view content,
                  const fs::path& destination, const std::optional<FileMode>& mode) {
  if (may_write_folder_of(destination)) {
    install_here(content, destination, mode);
    return;
  }
  std::vector<std::string> args = {"sudo", installer_path().string(), destination.string()};
  if (mode) {
    args.push_back(mode->text());
  }
  run_checked(caller, args, {.input = std::string(content)});
}

void install_file(const toolbox::SysCaller& caller, const fs::path& source,
                  const fs::path& destination, const std::optional<FileMode>& mode) {
  install_text(caller, read_bytes(source), destination, mode);
}

int installer_main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s DESTINATION [MODE] < CONTENT\n", INSTALLER_PROGRAM);
    return 2;
  }
  try {
    std::optional<FileMode> mode;
    if (argc == 3) {
      mode = FileMode(std::string(argv[2]));
    }
    const std::string content((std::istreambuf_iterator<char>(std::cin)),
                              std::istreambuf_iterator<char>());
    install_here(content, argv[1], mode);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", INSTALLER_PROGRAM, e.what());
    return 1;
  }
  return 0;
}

}  // namespace dcf::updater
