#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "toolbox/syscaller.hpp"

// Installing system files under sudo so that a crash or a failed command never leaves a
// half-written one.
namespace dcf::updater {

// A file mode in chmod's octal digits, kept as written: "644" as text, or 755 as a number whose
// decimal digits are the octal digits that chmod reads. dcf::ValueError for anything but one to
// four octal digits.
class FileMode {
 public:
  FileMode(const char* digits) : FileMode(std::string(digits)) {}
  FileMode(std::string digits);
  FileMode(int digits) : FileMode(std::to_string(digits)) {}

  const std::string& text() const { return _text; }
  // The permission bits of what stands at `path`, or 644 when nothing does.
  static FileMode of_file(const std::filesystem::path& path);

 private:
  std::string _text;
};

// Runs `args` and returns the result when the command succeeded; a non-zero exit status throws
// CommandFailed "Command '<command>' failed with exit code <n>: <error output>".
toolbox::CallResult run_checked(const toolbox::SysCaller& caller,
                                const std::vector<std::string>& args,
                                const toolbox::CallOptions& options = {});

// Where an installation stages its new file: ".<name>~" beside `destination`, a name that none of
// the system folders' readers (systemd, udev, run-parts, logrotate, cron) takes for one of its
// files.
std::filesystem::path staging_path(const std::filesystem::path& destination);

// Installs the file `source` as `destination`: "sudo cp" to the staging name, "sudo chmod" with
// `mode` there, "sync" of the staged file (no sudo) and "sudo mv -f -T" over the destination,
// never into a folder standing there. Every exit status is checked: the first failure throws
// CommandFailed and leaves the destination as it was.
void install_file(const toolbox::SysCaller& caller, const std::filesystem::path& source,
                  const std::filesystem::path& destination, const FileMode& mode);

// The same for a text: written unchanged to a temporary file in the system's temporary folder,
// which is removed again whatever happens; dcf::OSError when it cannot be written.
void install_text(const toolbox::SysCaller& caller, std::string_view content,
                  const std::filesystem::path& destination, const FileMode& mode);

}  // namespace dcf::updater
