// The timer fields, "programed" and the registered cards as external properties.
#include <charconv>
#include <exception>

#include "config/external_pty/external_pty.hpp"
#include "rfid/rfidtag.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::config {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The text of a value as received: a text as it is, anything else as its JSON text.
std::string received_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : toolbox::convert_type_to_str(value);
}

// A whole number in decimal, white space around it and a leading sign allowed.
int64_t parse_whole_number(std::string_view kw, const Json& value) {
  if (value.is_number_integer()) {
    return value.get<int64_t>();
  }
  const std::string text = received_text(value);
  std::string_view digits = text;
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!digits.empty() && space(digits.front())) {
    digits.remove_prefix(1);
  }
  while (!digits.empty() && space(digits.back())) {
    digits.remove_suffix(1);
  }
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  int64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    throw ValueError("Invalid value " + toolbox::py_repr_str(text) + " for " + std::string(kw) +
                     ": not a whole number");
  }
  return number;
}

int checked(std::string_view kw, int64_t number, int highest) {
  if (number < 0 || number > highest) {
    throw ValueError(std::string(kw) + " must be in 0.." + std::to_string(highest) + ", not " +
                     std::to_string(number));
  }
  return static_cast<int>(number);
}

// "00" for timer 0, "07" for 7, "12" for 12, "123" for 123.
std::string reported_suffix(int64_t timer_id) {
  std::string digits = std::to_string(timer_id);
  return digits.size() < 2 ? "0" + digits : digits;
}

}  // namespace

std::optional<TimerPropertyName> match_timer_property(std::string_view pty) {
  for (std::string_view kw : ExternalPropertyInterface::_timer_ext_prop) {
    if (pty.size() <= kw.size() + 1 || !pty.starts_with(kw) || pty[kw.size()] != '_' ||
        !is_digit(pty[kw.size() + 1])) {
      continue;
    }
    const char* first = pty.data() + kw.size() + 1;
    const char* last = first;
    while (last != pty.data() + pty.size() && is_digit(*last)) {
      ++last;
    }
    int64_t timer_id = 0;
    if (std::from_chars(first, last, timer_id).ec != std::errc()) {
      throw ValueError("Timer number " + std::string(first, last) + " of " + std::string(pty) +
                       " is too large");
    }
    return TimerPropertyName{kw, timer_id};
  }
  return std::nullopt;
}

Json ExternalPropertyInterface::_get_timer_external_property(std::string_view timer_kw,
                                                             const timer::Timer& timer) {
  if (timer_kw == "daysofweek") {
    if (timer.days_of_week.empty()) {
      return "8";
    }
    std::string days;
    days.reserve(timer.days_of_week.size());
    for (timer::DaysOfWeek day : timer.days_of_week) {
      days += static_cast<char>('0' + timer::to_int(day));
    }
    return days;
  }
  if (timer_kw == "hourstart") {
    return timer.hour_start();
  }
  if (timer_kw == "minutestart") {
    return timer.minute_start();
  }
  if (timer_kw == "hourend") {
    return timer.hour_end();
  }
  if (timer_kw == "minuteend") {
    return timer.minute_end();
  }
  throw ValueError("Invalid property " + std::string(timer_kw));
}

void ExternalPropertyInterface::_set_timer_external_property(timer::Timer& timer,
                                                             std::string_view timer_kw,
                                                             const Json& value) {
  if (timer_kw == "daysofweek") {
    std::vector<timer::DaysOfWeek> days;
    for (char c : received_text(value)) {
      if (c >= '1' && c <= '7') {
        days.push_back(static_cast<timer::DaysOfWeek>(c - '0'));
      }
    }
    timer.days_of_week = std::move(days);
    return;
  }
  const bool start = timer_kw == "hourstart" || timer_kw == "minutestart";
  const bool hour = timer_kw == "hourstart" || timer_kw == "hourend";
  if (!start && !hour && timer_kw != "minuteend") {
    throw ValueError("Invalid property " + std::string(timer_kw));
  }
  const int64_t number = parse_whole_number(timer_kw, value);
  timer::TimeOfDay& time = start ? timer.start : timer.end;
  if (hour) {
    time.hour = checked(timer_kw, number, 23);
  } else {
    time.minute = checked(timer_kw, number, 59);
  }
}

Json ExternalPropertyInterface::_get_timer_external_properties(int conn_id) {
  const timer::ConnectorTimer::TimerMap timers = connector_timer(conn_id).get_timers();
  Json fields = Json::object();
  bool programmed = false;
  for (const auto& [timer_id, timer] : timers) {
    const std::string suffix = "_" + reported_suffix(timer_id);
    for (std::string_view kw : _timer_ext_prop) {
      fields[std::string(kw) + suffix] = _get_timer_external_property(kw, timer);
    }
    programmed = programmed || timer.is_programmed();
  }
  fields["programed"] = programmed ? 1 : 0;
  return fields;
}

Json ExternalPropertyInterface::_get_reg_rfid_external_pty() {
  Json cards = Json::array();
  for (const rfid::RfidTag& tag : _rfid_handler.get_registered_tags()) {
    cards.push_back(tag.to_dict());
  }
  return cards;
}

void ExternalPropertyInterface::set_timer_field(const TimerPropertyName& name, const Json& value,
                                                int conn_id) {
  timer::ConnectorTimer& timers = connector_timer(conn_id);
  std::optional<timer::Timer> timer = timers.get_timer(name.timer_id);
  if (!timer) {
    _log.debug("Creating default timer " + std::to_string(name.timer_id) + " for connector " +
               std::to_string(conn_id));
    timer.emplace();
  }
  _set_timer_external_property(*timer, name.timer_kw, value);
  timers.set_timer(name.timer_id, *timer);
}

void ExternalPropertyInterface::restore_registered_rfid(const Json& value) {
  try {
    const Json cards = toolbox::convert_str_to_type(value);
    if (!cards.is_array()) {
      throw ValueError("Expected a list of RFID tag dictionaries.");
    }
    _log.info("Setting " + std::to_string(cards.size()) + " RFID tags");
    for (const Json& card : cards) {
      if (!card.is_object()) {
        _log.warning("Invalid RFID tag data format: " + toolbox::py_str(card));
        continue;
      }
      std::optional<rfid::RfidTag> tag;
      try {
        tag = rfid::RfidTag::from_dict(card);
      } catch (const std::exception& error) {
        _log.warning("Failed to parse RFID tag data " + toolbox::py_str(card) + ": " +
                     error.what());
        continue;
      }
      if (tag->tag_id.empty()) {
        _log.warning("Skipping RFID tag without tag_id: " + toolbox::py_str(card));
        continue;
      }
      try {
        tag->tag_id = rfid::checked_tag_id(tag->tag_id);
      } catch (const ValueError& error) {
        _log.warning(std::string("Skipping RFID tag: ") + error.what());
        continue;
      }
      _rfid_handler.register_tag(*tag);
      _log.info("RFID tag restored: tag_id=" + tag->tag_id +
                ", tag_name=" + tag->tag_name.value_or("None") + ", timestamp=" +
                (tag->reg_timestamp ? rfid::format_reg_time(*tag->reg_timestamp)
                                    : std::string("auto-generated")));
    }
  } catch (const std::exception& error) {
    _log.error(std::string("Failed to restore registered RFID tags: ") + error.what());
  }
}

}  // namespace dcf::config
