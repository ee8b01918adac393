#pragma once

// What a connector's closed charges still owe the stores, in a file that outlives the charging
// process.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/evse/charge/charge.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse {

// The journal of one connector: the file "owed_charges-<conn_id>.json" of the station's data
// folder (the constant "data_dir"), a JSON array of what the stores have not taken yet of the
// charges its charging processes closed. The whole file is replaced at each change (written
// beside it, synced, renamed, the folder synced), so that a kill or a power cut leaves the old
// list or the new one; it is removed once nothing is owed.
class ChargeJournal {
 public:
  // One closed charge.
  struct Entry {
    std::string session;  // its session id
    std::string start;    // its start as the saved record holds it: with the id, the charge's own
    std::optional<toolbox::Json> message;  // the end message's cloud record, until it is queued
    bool card_settled = false;             // the card's id and name are in the message, or given up
    std::optional<Charge::SavedRecord> record;  // until it is saved
    // Wh: the figure the connector's energy register must reach, until it has (the count was
    // ahead of the register when the process ended).
    std::optional<double> register_energy;

    bool owes() const { return message || record || register_energy; }
  };

  explicit ChargeJournal(std::filesystem::path file) : _file(std::move(file)) {}
  // The connector's journal in the station's data folder.
  static ChargeJournal of_connector(int conn_id);

  const std::filesystem::path& file() const { return _file; }
  // What the file holds; nothing when there is none. dcf::OSError when it cannot be read,
  // dcf::ValueError when it holds no list of entries.
  std::vector<Entry> read() const;
  // Replaces the file with the entries that owe something (removes it when none does); the
  // folder is made when missing. dcf::OSError when it cannot.
  void write(const std::vector<Entry>& entries) const;

 private:
  std::filesystem::path _file;
};

}  // namespace dcf::evse
