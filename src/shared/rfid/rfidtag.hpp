#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "toolbox/json.hpp"
#include "toolbox/misc/datetime.hpp"

namespace dcf::rfid {

// One registered card: its id as the reader reports it, the name the user gave it and the local
// time of its last registration.
struct RfidTag {
  // The text form of `reg_timestamp` in the registry.
  static constexpr std::string_view DATETIME_FMT = "%Y-%m-%d %H:%M:%S";

  std::string tag_id;
  std::optional<std::string> tag_name;
  std::optional<toolbox::DateTime> reg_timestamp;
  // Not a constructor argument; serialised beside the other fields by the records that carry a
  // card, never changed by the registry.
  std::string _datetime_fmt{DATETIME_FMT};

  explicit RfidTag(std::string tag_id, std::optional<std::string> tag_name = std::nullopt,
                   std::optional<toolbox::DateTime> reg_timestamp = std::nullopt)
      : tag_id(std::move(tag_id)),
        tag_name(std::move(tag_name)),
        reg_timestamp(std::move(reg_timestamp)) {}

  // The registry's form: {"tag_id", "tag_name", "reg_timestamp"}, the time in DATETIME_FMT (whole
  // seconds) and null for an absent name or time.
  toolbox::Json to_dict() const;
  // A card from that form. "reg_timestamp" null or empty gives no time; a text not in
  // DATETIME_FMT is a dcf::ValueError. A missing "tag_id", a member of another name or a value
  // that is not text is a dcf::TypeError.
  static RfidTag from_dict(const toolbox::Json& data);

  // RfidTag(tag_id='a1b2', tag_name='Workshop card', reg_timestamp=2024-05-01 10:20:30)
  std::string repr() const;
  void append_repr(std::string& out) const;

  bool operator==(const RfidTag&) const = default;
};

// The one form in which the registry keeps a card id and every operation on it takes it: the id
// lower-cased, as the reader gives it.
std::string stored_tag_id(std::string_view tag_id);

// A card id as the reader gives it and the registry keeps it: two lower-case hexadecimal digits
// per UID byte of a 4-, 7- or 10-byte UID (8, 14 or 20 digits). Returns `tag_id` lower-cased;
// dcf::ValueError "Invalid RFID tag id ..." for anything else.
std::string checked_tag_id(std::string_view tag_id);

// A local date-time written in DATETIME_FMT; reading it back refuses any other text with
// dcf::ValueError "time data '...' does not match format '%Y-%m-%d %H:%M:%S'".
std::string format_reg_time(const toolbox::DateTime& time);
toolbox::DateTime parse_reg_time(std::string_view text);

}  // namespace dcf::rfid
