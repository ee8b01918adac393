#include "src/evse/charge_journal.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/errors.hpp"
#include "src/utils/constants.hpp"
#include "toolbox/misc/files.hpp"

namespace dcf::evse {
namespace {

using toolbox::Json;

Json entry_json(const ChargeJournal::Entry& entry) {
  Json json = Json::object();
  json["session"] = entry.session;
  json["start"] = entry.start;
  json["message"] = entry.message ? *entry.message : Json(nullptr);
  json["card_settled"] = entry.card_settled;
  if (entry.record) {
    json["record"] =
        Json{{"session_id", entry.record->session_id}, {"fields", entry.record->fields}};
  } else {
    json["record"] = nullptr;
  }
  if (entry.register_energy) {
    json["register"] = *entry.register_energy;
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
  entry.card_settled = settled.is_boolean() && settled.get<bool>();
  if (const Json& record = member(json, "record"); !record.is_null()) {
    if (!record.is_object() || !member(record, "fields").is_object()) {
      throw ValueError("the journal entry's \"record\" holds no fields");
    }
    entry.record = Charge::SavedRecord{text_member(record, "session_id"), record["fields"]};
  }
  if (const auto owed = json.find("register"); owed != json.end() && !owed->is_null()) {
    if (!owed->is_number()) {
      throw ValueError("the journal entry's \"register\" is no number");
    }
    entry.register_energy = owed->get<double>();
  }
  return entry;
}

}  // namespace

ChargeJournal ChargeJournal::of_connector(int conn_id) {
  const std::filesystem::path folder(utils::get_constant("data_dir").get<std::string>());
  return ChargeJournal(folder / ("owed_charges-" + std::to_string(conn_id) + ".json"));
}

std::vector<ChargeJournal::Entry> ChargeJournal::read() const {
  std::ifstream in(_file, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) {
      return {};
    }
    throw OSError(errno, "cannot read " + _file.string() + ": " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  const std::optional<Json> list = toolbox::try_parse_json(text.str());
  if (!list || !list->is_array()) {
    throw ValueError(_file.string() + " holds no list of closed charges");
  }
  std::vector<Entry> entries;
  for (const Json& json : *list) {
    entries.push_back(entry_of(json));
  }
  return entries;
}

void ChargeJournal::write(const std::vector<Entry>& entries) const {
  Json list = Json::array();
  for (const Entry& entry : entries) {
    if (entry.owes()) {
      list.push_back(entry_json(entry));
    }
  }
  if (list.empty()) {
    toolbox::durable_remove(_file);
    return;
  }
  std::error_code error;
  std::filesystem::create_directories(_file.parent_path(), error);
  if (error) {
    throw OSError(error.value(),
                  "cannot make " + _file.parent_path().string() + ": " + error.message());
  }
  toolbox::atomic_write(_file, toolbox::dump_json(list) + "\n");
}

}  // namespace dcf::evse
