// The live record of a session whose charging process died: taken over by the next process of
// the connector, so that the session is closed and saved instead of dropped.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "src/evse/charge/charge.hpp"
#include "toolbox/codec.hpp"

namespace dcf::evse {
namespace {

// A field's stored text, none when it is missing or empty.
std::optional<std::string> text_of(const redis_utils::Dict& live, const char* field) {
  for (const auto& [name, value] : live) {
    if (name == field) {
      if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
        return std::nullopt;
      }
      return value.get<std::string>();
    }
  }
  return std::nullopt;
}

// A field's stored number, none when it is missing or holds none.
template <class T>
std::optional<T> number_of(const redis_utils::Dict& live, const char* field) {
  const std::optional<std::string> text = text_of(live, field);
  if (!text) {
    return std::nullopt;
  }
  const toolbox::Json value = toolbox::convert_str_to_type(*text);
  if (!value.is_number()) {
    return std::nullopt;
  }
  return value.get<T>();
}

// The hour list "1500.0|250.25"; what is no number is left out.
std::vector<double> hours_of(std::string_view joined) {
  std::vector<double> hours;
  while (!joined.empty()) {
    const std::size_t bar = joined.find('|');
    const toolbox::Json value = toolbox::convert_str_to_type(std::string(joined.substr(0, bar)));
    if (value.is_number()) {
      hours.push_back(value.get<double>());
    }
    joined = bar == std::string_view::npos ? std::string_view() : joined.substr(bar + 1);
  }
  return hours;
}

}  // namespace

bool Charge::take_over_live_record() {
  redis_utils::Dict live = _ri_volatile.hgetall(_redis_current_key_text, {.conversion = false});
  // The copy kept where a reboot keeps it; the volatile record, written more often, comes first
  // while it lasts. A persistent server that cannot be read leaves the volatile record alone.
  redis_utils::Dict kept;
  try {
    kept = _ri_persistent.hgetall(_redis_kept_key_text, {.conversion = false});
  } catch (const std::exception& e) {
    _logger.error(std::string("The kept copy of the charge cannot be read: ") + e.what());
  }
  // The copy on the storage device, written with it: the later of the two, where the persistent
  // server lost its last second.
  if (const std::optional<SyncedKeep::State> synced = _meter->synced_keep();
      synced && synced->record) {
    const std::optional<double> kept_at = number_of<double>(kept, "kept_at");
    if (!text_of(kept, "session_id") ||
        (synced->kept_at && (!kept_at || *synced->kept_at > *kept_at))) {
      kept.clear();
      for (const auto& [field, value] : synced->record->items()) {
        kept.emplace_back(field, value);
      }
    }
  }
  const bool from_kept = !(text_of(live, "start") && text_of(live, "session_id"));
  const redis_utils::Dict& taken = from_kept ? kept : live;
  const std::optional<std::string> start = text_of(taken, "start");
  const std::optional<std::string> session_id = text_of(taken, "session_id");
  if (!start || !session_id) {
    return false;  // no charge had started: nothing to close
  }
  if (saved_key(*session_id, *start)) {
    return false;  // closed before its process ended
  }
  const UtcTime start_time = parse_utc(*start, _datetime_fmt());
  std::optional<UtcTime> end_time;
  if (const std::optional<std::string> end = text_of(taken, "end")) {
    end_time = parse_utc(*end, _datetime_fmt());
  } else if (from_kept) {
    // Cut: its energy ended at the last sample kept.
    if (const std::optional<double> kept_at = number_of<double>(kept, "kept_at")) {
      end_time = UtcTime(
          std::chrono::duration_cast<UtcTime::duration>(std::chrono::duration<double>(*kept_at)));
    }
  }
  const double energy = number_of<double>(taken, "energy").value_or(0.0);
  // The card and the hours kept with the same session; the hours end with what the volatile
  // record counted since the last keep.
  std::optional<Card> card;
  std::vector<double> hours;
  if (text_of(kept, "session_id") == session_id && text_of(kept, "start") == start) {
    if (const std::optional<std::string> code = text_of(kept, "rfid_code")) {
      card = Card{*code, text_of(kept, "rfid_name")};
    }
    hours = hours_of(text_of(kept, "energy_by_hour").value_or(""));
    const double kept_energy = number_of<double>(kept, "energy").value_or(0.0);
    if (!hours.empty() && energy > kept_energy) {
      hours.back() += energy - kept_energy;
    }
  }
  const std::optional<int> cp_state = number_of<int>(taken, "cp_state");
  std::lock_guard hold(_mutex);
  _session_id = session_id;
  _evcc_id = text_of(taken, "evcc_id");
  _protocol = text_of(taken, "protocol");
  _charge_start = start_time;
  _closed = false;
  _charge_end = end_time;
  _energy = energy;
  _energy_by_hour = std::move(hours);
  _initial_soc = number_of<int>(taken, "initial_soc");
  _current_soc = number_of<int>(taken, "current_soc");
  if (cp_state && *cp_state >= 0 && *cp_state <= static_cast<int>(utils::ControlPilotState::F)) {
    _cp_state = static_cast<utils::ControlPilotState>(*cp_state);
  }
  _card = std::move(card);
  _card_taken_over = _card.has_value();
  return true;
}

}  // namespace dcf::evse
