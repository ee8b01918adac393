#include "src/cloudiot/direct_methods/evcc_id_whitelist.hpp"

#include <mutex>
#include <string>

#include "src/cloudiot/direct_method_schemas/evcc_id_whitelist_schemas.hpp"

namespace dcf::morlan::cloudiot {

using dcf::cloudiot::answer_record;
using toolbox::Json;
namespace schema = dcf::config::schema;

namespace {

constexpr std::string_view SECTION = "AUTH";
constexpr std::string_view PTY = "evcc_id_whitelist";

// The setting's lock for the connector, held across a read, change and write.
toolbox::IpcMutex& whitelist_lock(int connector_id) {
  return config::ConfigHandler::get_lock(config::PtyType::CFG, SECTION, PTY, connector_id);
}

Json read_whitelist(config::ConfigHandler& ch, int connector_id) {
  Json list = ch.get_config(SECTION, PTY, connector_id);
  return list.is_array() ? list : Json::array();
}

// The write of set_config without its own taking of the lock, which the caller holds.
void write_whitelist(config::ConfigHandler& ch, const Json& list, int connector_id) {
  ch.get_config_wrapper(config::PtyType::CFG).set_config(SECTION, PTY, list, connector_id);
}

Json without(const Json& list, const Json& evcc_id) {
  Json kept = Json::array();
  for (const Json& entry : list) {
    if (!entry.is_object() || entry.value("evcc_id", Json()) != evcc_id) {
      kept.push_back(entry);
    }
  }
  return kept;
}

}  // namespace

EvccIdWhitelistGet::EvccIdWhitelistGet() : DirectMethod("EvccIdWhitelistGet") {}

Json EvccIdWhitelistGet::_execute(const Json& /*payload*/, int connector_id) {
  return answer_record(_ch.get_config(SECTION, PTY, connector_id), 200);
}

EvccIdWhitelistSet::EvccIdWhitelistSet() : DirectMethod("EvccIdWhitelistSet") {}

Json EvccIdWhitelistSet::_execute(const Json& payload, int connector_id) {
  const std::lock_guard guard(whitelist_lock(connector_id));
  const Json list = read_whitelist(_ch, connector_id);
  Json loaded;
  try {
    loaded = evcc_id_whitelist_set_schema(whitelist_ids(list)).load(payload);
  } catch (const schema::ValidationError& e) {
    return answer_record(e.what(), 400);
  }
  Json entry = Json::object();
  entry["evcc_id"] = loaded["evcc_id"];
  entry["desc"] = loaded["desc"];
  Json changed = without(list, entry["evcc_id"]);
  changed.push_back(std::move(entry));
  write_whitelist(_ch, changed, connector_id);
  Json record = Json::object();
  record["status"] = 200;
  return record;
}

EvccIdWhitelistRemove::EvccIdWhitelistRemove() : DirectMethod("EvccIdWhitelistRemove") {}

Json EvccIdWhitelistRemove::_execute(const Json& payload, int connector_id) {
  const std::lock_guard guard(whitelist_lock(connector_id));
  const Json list = read_whitelist(_ch, connector_id);
  const Json loaded = _load_payload(evcc_id_whitelist_remove_schema(whitelist_ids(list)), payload);
  write_whitelist(_ch, without(list, loaded["evcc_id"]), connector_id);
  return answer_record("OK", 200);
}

}  // namespace dcf::morlan::cloudiot
