#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "toolbox/misc/journal_file.hpp"

namespace dcf::updater {

// The persistent note that start-up updates installed something that takes effect only after a
// reboot, kept until that reboot has happened: a start that ends before the reboot it asked for
// is carried out (a crash, a stop) leaves it for the next start, which asks for the reboot again.
// It holds the boot id of the boot in which it was written (the kernel's
// /proc/sys/kernel/random/boot_id, new at every boot) and the steps' names, as JSON; a boot id
// that differs from the present one tells that the reboot has happened. Written owner-only; a
// mark that does not read, or that others can write, counts as one of which nothing can be told,
// and is kept aside as it was (toolbox::JournalFile).
class RebootMark {
 public:
  // The mark's file, and the system root below which the boot id is read.
  RebootMark(std::filesystem::path file, std::filesystem::path system_root);

  // The steps of an earlier start whose reboot is still due, read from the mark; none when there
  // is no mark. A mark whose reboot has happened is removed (and the removal logged); one of
  // which that cannot be told (no boot id now or in the mark, a mark that does not read) counts
  // as due this once and is removed too, so that it never asks twice. Never throws: a failure is
  // logged and counts as no mark.
  std::vector<std::string> still_due(dcf::log::Logger& log);
  // Writes the mark for `steps` with the present boot id, in one rename. Never throws: a failure
  // is logged at error level.
  void write(const std::vector<std::string>& steps, dcf::log::Logger& log);

  // The present boot id; none when it cannot be read.
  std::optional<std::string> boot_id() const;
  const std::filesystem::path& file() const { return _file; }

 private:
  void remove(dcf::log::Logger& log);

  std::filesystem::path _file;
  std::filesystem::path _system_root;
  toolbox::JournalFile _journal;
};

}  // namespace dcf::updater
