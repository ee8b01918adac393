#pragma once

#include <filesystem>
#include <string_view>

namespace dcf::platform {

// The environment variable that names the emulator's stand-in for "/".
inline constexpr const char* SYSTEM_ROOT_ENV = "DCF_SYSTEM_ROOT";

// The folder that stands for "/" where the program reads and writes the operating system's own
// files (units, /etc, /boot): "/" on a board. In the "emulator" environment only, the folder that
// DCF_SYSTEM_ROOT names when it is set and not empty, so that a run on a PC never touches the
// PC's own files; in any other environment the variable is ignored, so a stray setting can never
// divert the board's files. std::invalid_argument when that variable holds a relative path.
std::filesystem::path system_root(std::string_view environment);

// The operating-system path `path` (absolute, as the board knows it) below `root`.
std::filesystem::path under_root(const std::filesystem::path& root,
                                 const std::filesystem::path& path);

}  // namespace dcf::platform
