// RfidHandler: the registry of known cards and the automatic registration period.
#include <cstdlib>
#include <string>

#include "rfid/card_entry.hpp"
#include "rfid/handler.hpp"
#include "rfid/tag_registry.hpp"

namespace dcf::rfid {

void RfidHandler::register_tag(RfidTag& rfid_tag) {
  if (!rfid_tag.tag_name || rfid_tag.tag_name->empty()) {
    throw dcf::ValueError("Cannot register tag " + rfid_tag.repr() + " without a name");
  }
  // Every way a name is stored comes here: the read cycle, the set-up page through the command
  // API, the app, the cloud's commands and its twin.
  check_card_name(*rfid_tag.tag_name);
  // Stored only in the form a read gives, so that the card can match it.
  rfid_tag.tag_id = checked_tag_id(rfid_tag.tag_id);
  rfid_tag.reg_timestamp = toolbox::local_now();
  _ri_persistent.hset(reg_tag_key(rfid_tag.tag_id), rfid_tag.to_dict());
  _ri_volatile.publish(_reg_change_channel, nullptr);
  _logger.debug(rfid_tag.repr() + " registration completed");
}

void RfidHandler::register_rfid_tag_locally(std::string_view tag_name, std::string_view tag_id) {
  // Refused before the line below would carry it.
  check_card_name(tag_name);
  RfidTag tag{checked_tag_id(tag_id), std::string(tag_name)};
  _logger.info("Registering rfid card. tag_id: '" + tag.tag_id + "', tag_name: '" +
               std::string(tag_name) + "'");
  register_tag(tag);
}

RfidTag RfidHandler::fetch_tag(std::string_view tag_id) {
  return rfid::fetch_tag(_ri_persistent, tag_id);
}

bool RfidHandler::is_rfid_tag_registered(std::string_view rfid_id) {
  return _ri_persistent.exists({reg_tag_key(rfid_id)}) > 0;
}

std::vector<RfidTag> RfidHandler::get_registered_tags() {
  _logger.debug("Getting registered rfid tags ...");
  std::vector<RfidTag> tags;
  // KEYS takes a pattern: the prefix holds no pattern character.
  for (const std::string& key : _ri_persistent.keys(std::string(REG_TAG_KEY_PREFIX) + "*")) {
    try {
      tags.push_back(
          rfid::fetch_tag(_ri_persistent, std::string_view(key).substr(REG_TAG_KEY_PREFIX.size())));
    } catch (const RfidTagNotFound&) {
      // removed between the listing and the read
    }
  }
  return tags;
}

void RfidHandler::unregister_rfid_tag_locally(std::string_view tag_id) {
  _logger.info("Unregistering tag '" + std::string(tag_id) + "'");
  if (_ri_persistent.delete_(reg_tag_key(tag_id)) == 0) {
    throw RfidTagNotFound("Tag '" + std::string(tag_id) + "' is not registered");
  }
  _ri_volatile.publish(_reg_change_channel, nullptr);
  _logger.debug("Tag '" + std::string(tag_id) + "' unregistered");
}

void RfidHandler::update_registered_tag(std::string_view tag_name, std::string_view tag_id) {
  check_card_name(tag_name);
  _logger.info("Updating registered tag. tag_name: " + std::string(tag_name) +
               ", tag_id: " + std::string(tag_id));
  const std::string id = checked_tag_id(tag_id);
  RfidTag tag = fetch_tag(id);
  tag.tag_name = std::string(tag_name);
  tag.tag_id = id;
  register_tag(tag);
}

void RfidHandler::subscribe_to_rfid_reg_change(NamedCallback callback) {
  if (!callback.fn) {
    throw dcf::ValueError(
        "Provided callback: " + (callback.name.empty() ? std::string("None") : callback.name) +
        " is not callable.");
  }
  start_listener(_reg_change_channel, std::move(callback));
}

void RfidHandler::set_auto_reg_deadline(const toolbox::DateTime& deadline) {
  _logger.info("Setting automatic registration period deadline: " +
               toolbox::isoformat(deadline, ' '));
  _ri_volatile.set(_automatic_reg_deadline_key, format_reg_time(deadline));
}

bool RfidHandler::automatic_registration_enabled() {
  const Json stored =
      _ri_volatile.get(_automatic_reg_deadline_key, {.silent = true, .conversion = false});
  if (!stored.is_string()) {
    return false;
  }
  try {
    return parse_reg_time(stored.get_ref<const std::string&>()).clock > toolbox::local_now().clock;
  } catch (const dcf::ValueError&) {
    return false;
  }
}

}  // namespace dcf::rfid
