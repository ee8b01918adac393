#pragma once

#include <zip.h>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

// File work that must never leave a half-done result behind.
namespace dcf::toolbox {

struct AtomicWriteOptions {
  // The new file's permission bits. None: those of the regular file it replaces, or `new_mode`.
  std::optional<mode_t> mode;
  mode_t new_mode = 0600;
  // The new file takes the owner and group of the regular file it replaces (as root only).
  bool keep_owner = false;
};

// Replaces the content of `filename` in one rename, so that a reader sees the old content or the
// new one, never a part of the new. The new content is written to a file created fresh beside
// the target (O_CREAT|O_EXCL|O_NOFOLLOW under a random hidden name ending in "~", so nothing
// planted there is ever written through), given its mode, forced onto the storage device and
// renamed over the target. Whatever stands at the target, a link included, is replaced and never
// followed. On failure the temporary file is removed, the target is untouched and dcf::OSError
// is thrown.
void atomic_write(const std::filesystem::path& filename, std::string_view content,
                  const AtomicWriteOptions& options = {});
// Removes `filename` (a link itself, never what it leads to) so that the removal reaches the
// storage device: a file that a crash could bring back would be acted on twice. False when
// nothing stood there; other failures throw dcf::OSError.
bool durable_remove(const std::filesystem::path& filename);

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
