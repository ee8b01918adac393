#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "config/schema/field.hpp"

// What a card's name and id may be. The card service refuses any other name wherever it would
// store one (a registration, a rename, a registration window); the entries whose refusals name
// the field (the set-up page, the cloud) check with the same rules as their fields.
namespace dcf::rfid {

// The longest card name, in characters.
inline constexpr std::size_t MAX_CARD_NAME = 128;
inline constexpr std::string_view CARD_NAME_TOO_LONG = "Not a card name: at most 128 characters.";
inline constexpr std::string_view CARD_NAME_REFUSED =
    "Not a card name: control characters and line or paragraph separators are not allowed.";
inline constexpr std::string_view CARD_ID_REFUSED = "Not a card id: hexadecimal digits only.";
// The stored form of no name: a card of that name would read back as one without a name.
inline constexpr std::string_view CARD_NAME_RESERVED =
    "Not a card name: \"null\" stands for a card without one.";
// How the set-up page words the card service's other refusals.
inline constexpr std::string_view CARD_NAME_MISSING = "Enter a name for the card.";
inline constexpr std::string_view CARD_ID_WRONG_LENGTH =
    "Not a card id: 8, 14 or 20 hexadecimal digits.";

// Why `name` cannot be a card's name (CARD_NAME_TOO_LONG for more than MAX_CARD_NAME characters,
// CARD_NAME_REFUSED for a character that log::has_control_character finds, CARD_NAME_RESERVED
// for "null"), or none. The empty name passes: whether a name is needed is the caller's rule.
std::optional<std::string_view> card_name_fault(std::string_view name);

// dcf::ValueError with the fault of card_name_fault; with CARD_ID_REFUSED for an id that is not
// one or more hexadecimal digits.
void check_card_name(std::string_view name);
void check_card_id(std::string_view id);

// The same as rules of a text field: config::schema::ValidationError with the same texts.
config::schema::Field::Validator card_name_rule();
config::schema::Field::Validator card_id_rule();

}  // namespace dcf::rfid
