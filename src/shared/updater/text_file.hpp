#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// How the start-up updates read the installed and the shipped texts they compare.
namespace dcf::updater {

// The whole text of the file at `path`, decoded as UTF-8, with every CR LF pair and every lone
// CR read as LF; nothing else is changed. Errors name `shown` (the path as the step knows it;
// `path` itself when empty): dcf::OSError "[Errno <n>] <reason>: '<shown>'" when the file cannot
// be opened or read (a folder at the path included, errno EISDIR), dcf::ValueError with the
// decoder's text when it is not UTF-8.
std::string read_text(const std::filesystem::path& path, std::string_view shown = {});

// The error of a file operation that failed with `err`: "[Errno <n>] <reason>: '<name>'".
[[noreturn]] void throw_os_error(int err, std::string_view name);

// Whether something exists at `path` (a folder does; a link to nothing does not).
bool path_exists(const std::filesystem::path& path);

}  // namespace dcf::updater
