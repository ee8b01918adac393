#pragma once

#include <string_view>

#include "config/schema/field.hpp"

// What every entry (the app, the set-up page, the cloud) accepts as a card's name or id before
// handing it to the card service.
namespace dcf::rfid {

// A card name holds no control character (log::has_control_character); a card id is one or more
// hexadecimal digits. dcf::ValueError with CARD_NAME_REFUSED or CARD_ID_REFUSED otherwise.
inline constexpr std::string_view CARD_NAME_REFUSED =
    "Not a card name: control characters are not allowed.";
inline constexpr std::string_view CARD_ID_REFUSED = "Not a card id: hexadecimal digits only.";
void check_card_name(std::string_view name);
void check_card_id(std::string_view id);

// The same as rules of a text field: config::schema::ValidationError with the same texts.
config::schema::Field::Validator card_name_rule();
config::schema::Field::Validator card_id_rule();

}  // namespace dcf::rfid
