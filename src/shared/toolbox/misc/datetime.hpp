#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Date-times as the station reads them from outside (central system, log lines) and shows them.
namespace dcf::toolbox {

using Micros = std::chrono::microseconds;

// A fixed offset from UTC (east positive) with its name: "UTC", or the abbreviation of the local
// zone ("CEST").
struct FixedZone {
  Micros offset{0};
  std::string name;

  static FixedZone utc() { return {Micros{0}, "UTC"}; }
  bool operator==(const FixedZone&) const = default;
};

// A wall-clock reading (years 1 to 9999, to the microsecond) with an optional zone: aware with
// one, naive without.
struct DateTime {
  std::chrono::local_time<Micros> clock;
  std::optional<FixedZone> zone;

  bool aware() const { return zone.has_value(); }
  // The instant the value denotes; a naive value is taken as UTC.
  std::chrono::sys_time<Micros> instant() const;
  bool operator==(const DateTime&) const = default;
};

// The ISO 8601 form of a date-time: YYYY-MM-DD, `separator`, HH:MM:SS, then ".ffffff" only when
// the microseconds are not zero, then the offset "+HH:MM" (":SS[.ffffff]" when the offset has
// them) only when the value carries a zone. The one writer of ISO date-times.
std::string isoformat(const DateTime& date_time, char separator = 'T');

// Reads strict ISO 8601 over the whole text: YYYY-MM-DD (midnight), optionally any one separator
// character and HH[:MM[:SS[.fff|.ffffff]]], optionally an offset +HH:MM[:SS[.ffffff]] below 24
// hours; no "Z". A value with an offset keeps its clock reading and carries the offset as its
// zone (named "UTC" for +00:00, else "UTC+HH:MM"); one without is naive. Nullopt for any other
// text, or a date or time out of range. The one reader of ISO date-times.
std::optional<DateTime> fromisoformat(std::string_view text);

// Reads a date-time text: first as strict ISO 8601 (date, optionally any one separator and
// HH[:MM[:SS[.fff|.ffffff]]], optionally an offset +HH:MM[:SS[.ffffff]]; no "Z"), otherwise by
// the pattern YYYY-MM-DDTHH:MM:SS[.d+|,d+][Z|z|,|+HH:MM[[:]SS[.d*]]] at the start of the text (the
// rest is ignored; at most five fraction digits are kept), otherwise as an internet date-time
// (read_internet_date_time). A value with an offset is moved to UTC; one without is taken as UTC.
// The result carries the UTC zone, or none when `naive`. So every text that
// read_internet_date_time takes is read. Throws dcf::ValueError "no valid date format found" for
// an absent, empty or unreadable text.
DateTime safe_str_to_utc(std::optional<std::string_view> s, bool naive = false);

// The internet date-time over the whole text, the format "date-time" of the payload schemas:
// YYYY-MM-DD, "T" or "t", HH:MM:SS, optionally "." and one or more digits (those beyond the
// microsecond dropped), then "Z", "z" or an offset +HH:MM / -HH:MM (hours 00-23, minutes 00-59),
// every field in its range. The second 60, a leap second, only where it falls at 23:59 UTC; it is
// read as 23:59:59 of that day, its fraction kept. The value is moved to UTC and carries the UTC
// zone. Nullopt for any other text, and for a value whose UTC reading lies outside the years 1 to
// 9999.
std::optional<DateTime> read_internet_date_time(std::string_view text);

// The zone that the system's local time (TZ, else /etc/localtime) has at `when`: its offset and
// its abbreviation.
FixedZone local_zone_at(std::chrono::sys_seconds when);

// The present local wall-clock reading (naive): the platform clock's wall time in the local zone
// as it stands now.
DateTime local_now();

// `date_time` (a naive one taken as UTC) expressed in `local_zone`: the same instant.
DateTime convert_utc_to_tz(const DateTime& date_time, const FixedZone& local_zone);

// The same in the local zone as it stands at the moment of the call, for every value (also one on
// the other side of a daylight-saving change).
DateTime convert_utc_to_tz(const DateTime& date_time);

}  // namespace dcf::toolbox
