#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "toolbox/json.hpp"

// A file in which a process keeps what it still owes (a list of entries), so that the next
// start takes it up: replaced whole at each change, removed once nothing is owed.
namespace dcf::toolbox {

class JournalFile {
 public:
  // What the file held.
  struct Read {
    // The document as far as it reads whole (parse_json_as_far_as_whole with the owner's level
    // of entries); null without a file and for a file that cannot be read.
    Json document;
    // Why it could not be taken whole, a text each for the log; empty when it was.
    std::vector<std::string> faults;
  };

  // What is kept aside of one journal: its newest KEPT_ASIDE_COUNT files, each at most
  // KEPT_ASIDE_BYTES, so at most 4 MiB a journal however often a failing card damages it: enough
  // to see what the last few damaged starts found, where an owed journal is kilobytes and the
  // first mebibyte of anything larger shows what it held.
  static constexpr std::size_t KEPT_ASIDE_COUNT = 4;
  static constexpr std::size_t KEPT_ASIDE_BYTES = std::size_t{1} << 20;

  // The room a journal keeps on its file system with `reserve_bytes` (see the constructor), and
  // what a write that finds no room gives up of it beyond the text it writes: the file system's
  // own blocks for the new file's name and its rounding.
  static constexpr std::size_t RESERVE_BYTES = std::size_t{1} << 20;
  static constexpr std::size_t RESERVE_SLACK = 16 * 1024;

  // `entries_level`: the nesting level of the container that holds the entries (1: the
  // document itself), whose entries a damaged text yields whole or not at all. With
  // `reserve_bytes`, the journal keeps that room on its file system ahead of need: a file of
  // that size beside it (the journal's name with the extension ".reserve", mode 0600), given up
  // as far as a write needs when the file system is full, so that what is owed is written on a
  // full device too. Without, no room is kept.
  JournalFile(std::filesystem::path file, int entries_level, std::size_t reserve_bytes = 0);

  const std::filesystem::path& file() const { return _file; }
  // The reserve's file; empty without a reserve.
  const std::filesystem::path& reserve_file() const { return _reserve; }

  // Reads the file; never throws. None is there: a null document, no fault. Refused unread,
  // with a fault naming why: anything but a regular file (a link is not followed), and a file
  // of another user than this process's (or root's) or one that its group or others can write.
  // A file that cannot be read, and a text that does not read whole (cut short, broken), give
  // a fault too, with what did read whole.
  Read read();
  // Keeps the file as it stands under a new name beside it, "<name>.unread-<UTC
  // %Y%m%dT%H%M%SZ>" (followed by "-2", "-3" ... when that is taken; nothing is ever written over),
  // for a file that gave faults or whose owner could not take an entry of it. A regular file
  // larger than KEPT_ASIDE_BYTES is kept as its first KEPT_ASIDE_BYTES (kept whole when that
  // copy cannot be written); then the journal's kept files beyond the newest KEPT_ASIDE_COUNT
  // are removed, the oldest first, each with a line naming it. The new name; none when no file
  // stands there. dcf::OSError when it cannot: then nothing replaces or removes the file (write
  // and remove try to keep it aside first, and fail while they cannot).
  std::optional<std::filesystem::path> keep_aside();

  // Replaces the file with `content` in one rename (toolbox::atomic_write), mode 0600 whatever
  // stood there; the folder is made when missing. A file system without room for it takes the
  // room from the reserve, as much as the write needs (again, while more is needed and the
  // reserve holds some), each time with a warning; then the reserve is filled up again as far as
  // there is room. dcf::OSError when it cannot.
  void write(std::string_view content);
  // Removes the file so that the removal reaches the storage device (toolbox::durable_remove),
  // then fills the reserve up again. dcf::OSError when it cannot.
  void remove();
  // Fills the reserve up to its size (the folder made when missing), synced; whether it holds
  // its whole size now (true without a reserve). Never throws.
  bool fill_reserve();
  // Whether the reserve held its whole size at its last fill (true without a reserve).
  bool reserve_whole() const { return _reserve_whole; }

 private:
  std::filesystem::path _file;
  int _entries_level;
  log::Logger* _log;
  bool _aside_owed = false;  // a file that gave faults waits to be kept aside
  std::filesystem::path _reserve;
  std::size_t _reserve_bytes;
  bool _reserve_whole;

  // Gives up `bytes` of the reserve (what it holds, when less); false when it held nothing.
  bool give_up_reserve(std::size_t bytes);
};

}  // namespace dcf::toolbox
