// The live record of a session whose charging process died: taken over by the next process of
// the connector, so that the session is closed and saved instead of dropped.
#include <string>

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

}  // namespace

bool Charge::take_over_live_record() {
  const redis_utils::Dict live =
      _ri_volatile.hgetall(_redis_current_key_text, {.conversion = false});
  const std::optional<std::string> start = text_of(live, "start");
  const std::optional<std::string> session_id = text_of(live, "session_id");
  if (!start || !session_id) {
    return false;  // no charge had started: nothing to close
  }
  if (saved_key(*session_id, *start)) {
    return false;  // closed before its process ended
  }
  const UtcTime start_time = parse_utc(*start, _datetime_fmt());
  std::optional<UtcTime> end_time;
  if (const std::optional<std::string> end = text_of(live, "end")) {
    end_time = parse_utc(*end, _datetime_fmt());
  }
  const std::optional<int> cp_state = number_of<int>(live, "cp_state");
  std::lock_guard hold(_mutex);
  _session_id = session_id;
  _evcc_id = text_of(live, "evcc_id");
  _protocol = text_of(live, "protocol");
  _charge_start = start_time;
  _closed = false;
  _charge_end = end_time;
  _energy = number_of<double>(live, "energy").value_or(0.0);
  _initial_soc = number_of<int>(live, "initial_soc");
  _current_soc = number_of<int>(live, "current_soc");
  if (cp_state && *cp_state >= 0 && *cp_state <= static_cast<int>(utils::ControlPilotState::F)) {
    _cp_state = static_cast<utils::ControlPilotState>(*cp_state);
  }
  return true;
}

}  // namespace dcf::evse
