/*
 * Turns the entries of a connector's closed charges into a JSON array and back, on top of a
 * JournalFile that does the file work. `write` leaves out entries that owe nothing and builds the
 * rest with `entry_json`; `read` checks each element with `entry_of` and turns its errors into
 * fault texts, so one bad entry does not cost the others. The two helpers must agree on names and
 * types: a member that one writes differently makes the other refuse the entry.
 */
#include "src/evse/charge_journal.hpp"

#include <exception>
#include <utility>

#include "platform/errors.hpp"
#include "src/utils/constants.hpp"

namespace dcf::evse {
namespace {

using toolbox::Json;

Json entry_json(const ChargeJournal::Entry& entry) {
  Json json = Json::object();
  json["session"] = entry.session;
  json["start"] = entry.start;
  // Written as null when nothing is owed, not left out: entry_of refuses an entry that lacks this
  // name.
  json["message"] = entry.message ? *entry.message : Json(nullptr);
  json["card_settled"] = entry.card_settled;
  if (entry.record) {
    json["record"] =
        Json{{"session_id", entry.record->session_id}, {"fields", entry.record->fields}};
  } else {
    json["record"] = nullptr;
  }
  // This figure and the charge's end are left out when not owed; entry_of takes a missing one and
  // a null alike.
  if (entry.register_energy) {
    json["register"] = *entry.register_energy;
  }
  if (entry.charge_end) {
    json["charge_end"] = *entry.charge_end;
  }
  return json;
}

const Json& member(const Json& json, const char* name) {
  const auto found = json.find(name);
  if (found == json.end()) {
    throw ValueError(std::string("a journal entry without \"") + name + "\"");
  }
  return *found;
}

std::string text_member(const Json& json, const char* name) {
  const Json& value = member(json, name);
  if (!value.is_string()) {
    throw ValueError(std::string("the journal entry's \"") + name + "\" is no text");
  }
  return value.get<std::string>();
}

ChargeJournal::Entry entry_of(const Json& json) {
  if (!json.is_object()) {
    throw ValueError("a journal entry is no object");
  }
  ChargeJournal::Entry entry{text_member(json, "session"), text_member(json, "start")};
  if (const Json& message = member(json, "message"); !message.is_null()) {
    if (!message.is_object()) {
      throw ValueError("the journal entry's \"message\" is no object");
    }
    entry.message = message;
  }
  const Json& settled = member(json, "card_settled");
  if (!settled.is_boolean()) {
    throw ValueError("the journal entry's \"card_settled\" is neither true nor false");
  }
  entry.card_settled = settled.get<bool>();
  if (const Json& record = member(json, "record"); !record.is_null()) {
    // Also makes sure that "fields" is there before it is read by name below.
    if (!record.is_object() || !member(record, "fields").is_object()) {
      throw ValueError("the journal entry's \"record\" holds no fields");
    }
    entry.record = Charge::SavedRecord{text_member(record, "session_id"), record["fields"]};
  }
  // Looked up with find, not member(), so an entry without the figure still reads.
  if (const auto owed = json.find("register"); owed != json.end() && !owed->is_null()) {
    if (!owed->is_number()) {
      throw ValueError("the journal entry's \"register\" is no number");
    }
    entry.register_energy = owed->get<double>();
  }
  if (const auto end = json.find("charge_end"); end != json.end() && !end->is_null()) {
    if (!end->is_number()) {
      throw ValueError("the journal entry's \"charge_end\" is no number");
    }
    entry.charge_end = end->get<double>();
  }
  return entry;
}

}  // namespace

ChargeJournal ChargeJournal::of_connector(int conn_id) {
  const std::filesystem::path folder(utils::get_constant("data_dir").get<std::string>());
  return ChargeJournal(folder / ("owed_charges-" + std::to_string(conn_id) + ".json"));
}

ChargeJournal::Read ChargeJournal::read() {
  toolbox::JournalFile::Read file = _file.read();
  Read read{{}, std::move(file.faults)};
  // No document means no entries; faults that the file itself reported go along.
  if (file.document.is_null()) {
    return read;
  }
  if (!file.document.is_array()) {
    read.faults.push_back(_file.file().string() + " holds no list of closed charges");
    return read;
  }
  for (std::size_t i = 0; i < file.document.size(); ++i) {
    try {
      read.entries.push_back(entry_of(file.document[i]));
    } catch (const std::exception& e) {
      // Entries are counted from 1 in the text: a bad element at index 0 is "entry 1". The loop
      // then goes on with the next.
      read.faults.push_back("entry " + std::to_string(i + 1) + " of " + _file.file().string() +
                            " is left out: " + e.what());
    }
  }
  return read;
}

void ChargeJournal::write(const std::vector<Entry>& entries) {
  Json list = Json::array();
  for (const Entry& entry : entries) {
    if (entry.owes()) {
      list.push_back(entry_json(entry));
    }
  }
  if (list.empty()) {
    // No file stands for nothing owed, so an empty list is never written.
    _file.remove();
    return;
  }
  _file.write(toolbox::dump_json(list) + "\n");
}

}  // namespace dcf::evse
