#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// A write of the persistent server's that a full card cuts short is cut back, but not always
// cleanly: an append-only file it opened for a rewrite keeps its write offset, so its next write
// lands past the cut and leaves a run of zero bytes behind, sometimes after the torn beginning of
// a command. The server then refuses the whole file at its next start ("Bad file format"), and with
// it the station's memory. Such holes are removed before the server starts; nothing else in the
// files is changed.
namespace dcf::redis_utils {

struct AofHole {
  std::size_t offset = 0;  // in the file as it was
  std::size_t length = 0;
};

// The commands of an append-only file's text with every hole removed: a run of zero bytes where a
// command begins, or a command torn off by one, followed by the next command or by the end. A
// transaction that a hole tore is removed whole. The first other fault (a torn last command with
// no zeros after it included) ends the mend: what follows is kept as it is, for the server.
std::string without_holes(std::string_view text, std::vector<AofHole>& holes);

struct MendedFile {
  std::filesystem::path file;
  std::vector<AofHole> holes;
};

// Mends the incremental files that the manifest in `folder` (the server's "appendonlydir") names,
// each replaced in one rename when it had holes. A folder without a manifest is no error (the
// server has written nothing yet). dcf::OSError when a file cannot be read or written.
std::vector<MendedFile> mend_aof_holes(const std::filesystem::path& folder);

}  // namespace dcf::redis_utils
