#include <chrono>
#include <string>
#include <utility>

#include "log/logger.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/store_sockets.hpp"
#include "system/charge_index.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse {

namespace {

template <class T>
toolbox::Json or_null(const std::optional<T>& value) {
  return value ? toolbox::Json(*value) : toolbox::Json();
}

// Whether a read-out entry holds a date-time to take: present and not empty.
bool has_time(const toolbox::Json& data, const char* field) {
  const auto it = data.find(field);
  if (it == data.end() || it->is_null()) {
    return false;
  }
  if (it->is_string()) {
    return !it->get_ref<const std::string&>().empty();
  }
  return !(it->is_boolean() && !it->get<bool>()) && !(it->is_number() && it->get<double>() == 0);
}

UtcTime time_of(const toolbox::Json& data, const char* field) {
  const toolbox::Json& value = data.at(field);
  if (!value.is_string()) {
    throw dcf::TypeError(std::string("'") + field + "' must be a date-time text, not " +
                         toolbox::py_repr(value));
  }
  return parse_utc(value.get_ref<const std::string&>(), Charge::_datetime_fmt());
}

}  // namespace

std::optional<Charge::SavedRecord> Charge::saved_record() const {
  std::optional<std::string> session_id;
  toolbox::Json fields;
  {
    std::lock_guard hold(_mutex);
    session_id = _session_id;
    if (session_id && !session_id->empty() && _charge_start) {
      fields = toolbox::Json{
          {"start", format_utc(*_charge_start, _datetime_fmt())},
          {"end", _charge_end ? toolbox::Json(format_utc(*_charge_end, _datetime_fmt()))
                              : toolbox::Json()},
          {"energy", _energy},
          {"cp_state", or_null(_cp_state)},
          {"session_id", *_session_id},
          {"evcc_id", or_null(_evcc_id)},
          {"initial_soc", or_null(_initial_soc)},
          {"final_soc", or_null(_current_soc)},
      };
    }
  }
  if (!session_id || session_id->empty()) {
    _logger.warning("Can not save charge. Missing session id.");
    return std::nullopt;
  }
  if (fields.is_null()) {
    _logger.warning("Can not save charge. Charge has not started.");
    return std::nullopt;
  }
  return SavedRecord{*session_id, std::move(fields)};
}

std::optional<std::string> Charge::save() {
  const std::optional<SavedRecord> record = saved_record();
  if (!record) {
    return std::nullopt;
  }
  return save(*record);
}

std::string Charge::save(const SavedRecord& record) {
  const std::string key = _redis_data_prefix + ":" + record.session_id;
  // The same session saved again updates its own record; another session's record under the
  // same id stays as it is.
  std::optional<std::string> target =
      saved_key(record.session_id, record.fields["start"].get<std::string>());
  if (!target) {
    target = key;
    for (int n = 2; _ri_persistent.exists({*target}) != 0; ++n) {
      target = key + "-" + std::to_string(n);
    }
    if (*target != key) {
      _logger.warning("A charge is already saved under " + key + ". Saving this one under " +
                      *target);
    }
  }
  _logger.debug("Storing charge statistics with key " + *target + ": " +
                toolbox::py_repr(record.fields));
  system::save_charge_record(_ri_persistent, *target, record.fields);
  return *target;
}

std::optional<std::string> Charge::saved_key(const std::string& session_id,
                                             const std::string& start) const {
  const std::string key = _redis_data_prefix + ":" + session_id;
  std::string candidate = key;
  for (int n = 2; _ri_persistent.exists({candidate}) != 0; ++n) {
    const toolbox::Json saved = _ri_persistent.hget(candidate, "start", {.conversion = false});
    if (saved.is_string() && saved.get_ref<const std::string&>() == start) {
      return candidate;
    }
    candidate = key + "-" + std::to_string(n);
  }
  return std::nullopt;
}

void Charge::show_unavailable(const std::optional<std::string>& reason) {
  if (reason) {
    _ri_volatile.hset(_redis_current_key_text, toolbox::Json{{UNAVAILABLE_FIELD, *reason}});
  } else {
    _ri_volatile.hdel(_redis_current_key_text, {UNAVAILABLE_FIELD});
  }
}

toolbox::Json Charge::get_charge_data(log::Logger& logger, int conn_id,
                                      std::optional<std::string> session_id) {
  const redis_utils::RedisInterface ri(store_sockets().volatile_sock);
  toolbox::Json data = toolbox::Json::object();
  for (auto& [field, value] :
       ri.hgetall(get_redis_key(conn_id, session_id), {.conversion = false})) {
    data[field.get<std::string>()] =
        toolbox::convert_str_to_type(std::move(value.get_ref<std::string&>()));
  }
  double elapsed = 0.0;
  if (has_time(data, "start")) {
    const UtcTime start = time_of(data, "start");
    const UtcTime until = has_time(data, "end") ? time_of(data, "end") : utc_now();
    elapsed = std::chrono::duration<double>(until - start).count();
  }
  data["elapsed"] = elapsed;
  logger.debug("get_charge_data returns: " + toolbox::py_repr(data));
  return data;
}

}  // namespace dcf::evse
