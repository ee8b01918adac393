#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolbox/syscaller.hpp"

// Installing system files so that a crash, a failure or a link planted in the target folder never
// leaves a half-written file or makes root write anywhere but the destination.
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
  mode_t bits() const;

 private:
  std::string _text;
};

// Runs `args` and returns the result when the command succeeded; a non-zero exit status throws
// CommandFailed "Command '<command>' failed with exit code <n>: <error output>".
toolbox::CallResult run_checked(const toolbox::SysCaller& caller,
                                const std::vector<std::string>& args,
                                const toolbox::CallOptions& options = {});

// The program that installs one file as root: beside the running program. Its command line is
// "<destination> [<mode>]", with the content on its standard input.
inline constexpr const char* INSTALLER_PROGRAM = "dcf_install_file";

// Installs `content` as the file `destination` in this process (toolbox::atomic_write): a staging
// file created fresh in the destination's folder, written, given `mode`, forced to the device and
// renamed over the destination, which is replaced even when it is a link or a special file and
// never followed. Without a mode the new file keeps the mode of the regular file it replaces, 644
// for a new one; run as root it keeps that file's owner too. A folder at the destination is never
// written into. dcf::OSError on failure, the destination as it was.
void install_here(std::string_view content, const std::filesystem::path& destination,
                  const std::optional<FileMode>& mode);

// Installs `content` as `destination` as install_here does: in this process when it runs as root
// or may write the destination's folder, otherwise through "sudo <installer> <destination>
// [<mode>]" (the installer program beside the running program), whose failure throws
// CommandFailed.
void install_text(const toolbox::SysCaller& caller, std::string_view content,
                  const std::filesystem::path& destination, const std::optional<FileMode>& mode);

// The same for the shipped file `source`, read whole first.
void install_file(const toolbox::SysCaller& caller, const std::filesystem::path& source,
                  const std::filesystem::path& destination, const std::optional<FileMode>& mode);

// The installer program's main: installs its standard input with install_here. Exit status 0,
// 2 for a wrong command line, 1 for a failure (its text on the error output).
int installer_main(int argc, char** argv);

}  // namespace dcf::updater
