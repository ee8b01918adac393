#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace dcf::webserver::framework {

// A file below `root` by its relative name ("setup/login.html", "css/main.css"): only names
// without "." or ".." parts, empty parts, back-slashes or control characters, and only files
// that are still below `root` once links are followed. nullopt otherwise, and for anything
// that is not a regular file.
std::optional<std::filesystem::path> file_below(const std::filesystem::path& root,
                                                std::string_view name);

}  // namespace dcf::webserver::framework
