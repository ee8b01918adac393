#pragma once

#include <zip.h>

#include <filesystem>
#include <string_view>

// File work that must never leave a half-done result behind.
namespace dcf::toolbox {

// Replaces the content of `filename` in one rename, so that a reader sees the old content or the
// new one, never a part of the new. The new content is written to a temporary file beside the
// target, forced onto the storage device, given the mode of the file it replaces (0600 for a new
// file) and renamed over the target. On failure the temporary file is removed, the target is
// untouched and dcf::OSError is thrown.
void atomic_write(const std::filesystem::path& filename, std::string_view content);

// Unpacks the zip archive at `zip_path` beneath `dst` (created when missing, not before the
// first member), member by member in the order of the archive's directory. Each path gets the
// permission bits stored for it in the archive (masked to 0777); a member without a stored Unix
// mode, and a folder made on the way, get 0644 (files) or 0755 (folders), whatever the umask.
// Before anything is written, an archive holding an absolute member name, a ".." component or a
// symbolic link that leaves `dst` is refused with dcf::ValueError; a member path that would pass
// through a symbolic link on disk below `dst` is refused with dcf::OSError. Other failures throw
// dcf::OSError (file system) or dcf::ValueError (a bad or unreadable archive); members written
// before stay in place.
void extract_zip_with_permissions(const std::filesystem::path& zip_path,
                                  const std::filesystem::path& dst);
// The same from an archive the caller holds open (and keeps).
void extract_zip_with_permissions(zip_t* archive, const std::filesystem::path& dst);

}  // namespace dcf::toolbox
