#include "rfid/tag_registry.hpp"

#include "log/log_handler.hpp"

namespace dcf::rfid {

std::string reg_tag_key(std::string_view tag_id) {
  std::string key(REG_TAG_KEY_PREFIX);
  key += stored_tag_id(tag_id);
  return key;
}

RfidTag fetch_tag(const redis_utils::RedisInterface& persistent, std::string_view tag_id) {
  log::LogHandler::instance()
      .get_logger("RfidHandler")
      .debug("Fetching registered tag '" + std::string(tag_id) + "'");
  const redis_utils::Dict fields = persistent.hgetall(reg_tag_key(tag_id), {.conversion = false});
  if (fields.empty()) {
    throw RfidTagNotFound("Tag '" + std::string(tag_id) + "' is not registered");
  }
  toolbox::Json data = toolbox::Json::object();
  for (const auto& [name, value] : fields) {
    const bool nullable = name == "tag_name" || name == "reg_timestamp";
    data[name.get<std::string>()] = nullable && value == "null" ? toolbox::Json(nullptr) : value;
  }
  return RfidTag::from_dict(data);
}

}  // namespace dcf::rfid
