#pragma once

#include <string>
#include <string_view>

#include "redis_utils/redis_interface.hpp"
#include "rfid/exceptions.hpp"
#include "rfid/rfidtag.hpp"

// The registry of known cards on the persistent server: one hash per card under
// "registered_rfid:" followed by the card id, holding "tag_id", "tag_name" and "reg_timestamp".
namespace dcf::rfid {

inline constexpr std::string_view REG_TAG_KEY_PREFIX = "registered_rfid:";

// The key of a card, whatever the case of the id given: every operation on a card (adding,
// renaming, removing, looking up) reaches the one entry of its stored form.
std::string reg_tag_key(std::string_view tag_id);

// The registered card `tag_id`, read from `persistent`. Every field is read as its stored text
// (a card id or name of digits stays text); the text null in "tag_name" or "reg_timestamp" means
// no value. RfidTagNotFound "Tag '<id>' is not registered" when the card has no entry; errors of
// the store and of RfidTag::from_dict pass through. Logs "Fetching registered tag '<id>'" at
// debug level on the logger "RfidHandler".
RfidTag fetch_tag(const redis_utils::RedisInterface& persistent, std::string_view tag_id);

}  // namespace dcf::rfid
