#pragma once

// What a connector's closed charges still owe the stores, in a file that outlives the charging
// process.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/evse/charge/charge.hpp"
#include "toolbox/json.hpp"
#include "toolbox/misc/journal_file.hpp"

namespace dcf::evse {

// The journal of one connector: the file "owed_charges-<conn_id>.json" of the station's data
// folder (the constant "data_dir"), a JSON array of what the stores have not taken yet of the
// charges its charging processes closed. The whole file is replaced at each change (written
// beside it, synced, renamed, the folder synced; mode 0600), so that a kill or a power cut leaves
// the old list or the new one; it is removed once nothing is owed. It is read entry by entry: an
// entry that does not read is left out and the others are taken, and a file that does not read
// whole is kept aside before it is replaced (toolbox::JournalFile). The journal keeps its room on
// the card ahead of need (toolbox::JournalFile::RESERVE_BYTES beside it, "owed_charges-<conn_id>
// .reserve"), so that a closed charge's entry is written on a full card too.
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
    // Seconds since the epoch: the end of the charge's energy, until the meter's end mark holds
    // it (the mark could not be written when the charge closed).
    std::optional<double> charge_end;

    bool owes() const { return message || record || register_energy || charge_end; }
  };

  // What a read took.
  struct Read {
    std::vector<Entry> entries;
    // What could not be taken (the file, or an entry of it), a text each; the file is then kept
    // aside before anything replaces it.
    std::vector<std::string> faults;
  };

  explicit ChargeJournal(std::filesystem::path file)
      : _file(std::move(file), 1, toolbox::JournalFile::RESERVE_BYTES) {}
  // The connector's journal in the station's data folder.
  static ChargeJournal of_connector(int conn_id);

  const std::filesystem::path& file() const { return _file.file(); }
  // The entries the file holds (none without a file), each that reads; never throws.
  Read read();
  // The file as it stands under a new name (toolbox::JournalFile::keep_aside).
  std::optional<std::filesystem::path> keep_aside() { return _file.keep_aside(); }
  // Replaces the file with the entries that owe something (removes it when none does); the
  // folder is made when missing. dcf::OSError when it cannot.
  void write(const std::vector<Entry>& entries);
  // The room kept for the journal (toolbox::JournalFile::fill_reserve); whether it is whole.
  bool fill_reserve() { return _file.fill_reserve(); }
  bool reserve_whole() const { return _file.reserve_whole(); }
  const std::filesystem::path& reserve_file() const { return _file.reserve_file(); }

 private:
  toolbox::JournalFile _file;
};

}  // namespace dcf::evse
