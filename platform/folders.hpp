#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace dcf::platform {

// Creates `path` and any missing parent folders, each with exactly `mode` whatever the process's
// umask; folders that exist keep theirs. True when it made at least one folder; on failure `ec`
// holds the error.
bool make_folders(const std::filesystem::path& path, mode_t mode, std::error_code& ec);

// Opens `path` for writing with `flags` (O_CREAT added); a file that this call creates gets
// exactly `mode` whatever the process's umask. The descriptor, or -1 with errno set.
int open_for_writing(const char* path, int flags, mode_t mode);

}  // namespace dcf::platform
