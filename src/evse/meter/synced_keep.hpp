#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/unique_fd.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse {

// A connector's energy register and its running charge's kept record, on the storage device
// itself: what a power cut leaves of them, however much of its last second the persistent
// server loses. The file "kept_charge-<conn_id>" of the station's data folder (or of the folder
// configured) holds two slots, written in turn in place and synced (fdatasync) before a write
// counts; a slot torn by a cut is told by its check sum, and the other one then stands. One
// writer per connector (its charging process); any process may read.
class SyncedKeep {
 public:
  // What a slot holds.
  struct State {
    std::uint64_t seq = 0;  // the slots' order
    double register_wh = 0.0;
    // The running charge's last kept sample (seconds since the epoch, UTC) and its record, each
    // field in the store's value form; none between charges.
    std::optional<double> kept_at;
    std::optional<toolbox::Json> record;
  };

  // The bytes of one slot: a state whose text does not fit is kept without its record.
  static constexpr std::size_t SLOT_BYTES = 4096;

  explicit SyncedKeep(std::filesystem::path file) : _file(std::move(file)) {}
  SyncedKeep(const SyncedKeep&) = delete;
  SyncedKeep& operator=(const SyncedKeep&) = delete;

  // The folder of every connector's file; the station's data folder unless configured (tests).
  // Configure before any meter is built.
  static void configure_folder(std::optional<std::filesystem::path> folder);
  static std::filesystem::path of_connector(int conn_id);

  const std::filesystem::path& file() const { return _file; }
  // The newer of the slots that read whole; none without a file or a whole slot. Never throws.
  std::optional<State> read() const;
  // Writes `state` (its seq the next one) to the slot after the newest, and syncs it; the file
  // and the folder's entry for it are made and synced when missing. dcf::OSError when it
  // cannot: the slots then hold what they held, or the slot written is torn and the other one
  // stands.
  void write(State state);

 private:
  // Opens (or makes) the file for writing and learns the newest slot's seq.
  void open_file();

  std::filesystem::path _file;
  std::optional<platform::UniqueFd> _fd;  // open for writing once the first write came
  std::uint64_t _last_seq = 0;            // the newest slot's, once open
};

}  // namespace dcf::evse
