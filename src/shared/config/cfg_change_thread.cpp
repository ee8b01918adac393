#include "config/cfg_change_thread.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "config/cfg.hpp"
#include "config/secret_mask.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::config {

namespace {

constexpr double LISTEN_STEP_S = 1.0;  // one wait for a message; a stop ends it at once
constexpr double RECONNECT_FIRST_S = 0.1;
constexpr double RECONNECT_LONGEST_S = 5.0;

std::string property_key(std::string_view section, std::string_view pty) {
  std::string key;
  key.reserve(section.size() + pty.size() + 1);
  key += section;
  key += '\0';
  key += pty;
  return key;
}

template <class Callback>
void check_callback(const Callback& callback) {
  if (!callback.fn) {
    throw dcf::ValueError("Callback " + callback.name + " is not callable");
  }
  if (callback.name.empty()) {
    throw dcf::ValueError("Callback without a name");
  }
}

// The whole number a JSON number stands for (1 and 1.0 alike); none for anything else.
std::optional<int64_t> integral(const Json& value) {
  if (value.is_number_unsigned()) {
    return static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), INT64_MAX));
  }
  if (value.is_number_integer()) {
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

}  // namespace

const Json& CfgChangeNotice::require_value() const {
  if (!value) {
    throw dcf::KeyError("value");
  }
  return *value;
}

std::string CfgChangeNotice::describe() const {
  Json printed = Json::object();
  printed["section"] = section;
  printed["pty"] = pty;
  if (value && !is_secret_property(pty)) {
    printed["value"] = *value;
  }
  printed["conn_id"] = conn_id ? Json(*conn_id) : Json();
  return toolbox::py_repr(printed);
}

CfgChangeNotice CfgChangeNotice::decode(std::string_view data) {
  Json decoded = toolbox::convert_str_to_type(data);
  if (!decoded.is_object()) {
    throw dcf::ValueError("notice is not a map");
  }
  CfgChangeNotice notice;
  for (const char* field : {"section", "pty"}) {
    auto it = decoded.find(field);
    if (it == decoded.end() || !it->is_string()) {
      throw dcf::ValueError(std::string("notice has no text '") + field + "'");
    }
    (field[0] == 's' ? notice.section : notice.pty) = it->get<std::string>();
  }
  // An absent connector id reaches the registrations without a connector, as a null one does;
  // ids compare by value, so an integral number such as 1.0 is connector 1.
  auto conn = decoded.find("conn_id");
  if (conn != decoded.end() && !conn->is_null()) {
    const std::optional<int64_t> id = integral(*conn);
    if (!id) {
      throw dcf::ValueError("notice has no integer or null 'conn_id'");
    }
    if (*id < 0 || *id > std::numeric_limits<int>::max()) {
      throw dcf::ValueError("notice has a connector id out of range");
    }
    notice.conn_id = static_cast<int>(*id);
  }
  auto value = decoded.find("value");
  if (value != decoded.end()) {
    notice.value = std::move(*value);
  }
  return notice;
}

CfgChangeCbThread::CfgChangeCbThread(const redis_utils::RedisInterface& redis_interface)
    : toolbox::StopEventThread("CfgChangeCbThread"), _ri(redis_interface) {}

CfgChangeCbThread::~CfgChangeCbThread() {
  _stop_event.set();
  if (is_alive()) {
    join();
  }
}

void CfgChangeCbThread::stop() {
  _stop_event.set();
}

void CfgChangeCbThread::add_callback(std::string_view section, std::string_view pty,
                                     ChangeCallback callback, ConnId conn_id) {
  _log.debug("Adding config change section: " + std::string(section) +
             ", pty: " + std::string(pty) + ", conn_id: " + conn_id_text(conn_id) + ", callback " +
             callback.name);
  check_callback(callback);
  std::lock_guard guard(_pending_mutex);
  _pending.push_back(
      Registration{Key{std::string(section), std::string(pty), conn_id}, std::move(callback)});
}

void CfgChangeCbThread::add_resync(ResyncCallback resync) {
  check_callback(resync);
  std::lock_guard guard(_pending_mutex);
  _pending_resync.push_back(std::move(resync));
}

void CfgChangeCbThread::take_pending() {
  std::vector<Registration> pending;
  std::vector<ResyncCallback> pending_resync;
  {
    std::lock_guard guard(_pending_mutex);
    if (_pending.empty() && _pending_resync.empty()) {
      return;
    }
    pending.swap(_pending);
    pending_resync.swap(_pending_resync);
  }
  for (Registration& reg : pending) {
    std::vector<Entry>& entries = _cfg_change_callbacks[property_key(reg.key.section, reg.key.pty)];
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&reg](const Entry& e) { return e.conn_id == reg.key.conn_id; });
    if (entry == entries.end()) {
      entries.push_back(Entry{reg.key.conn_id, {}});
      entry = entries.end() - 1;
    }
    entry->callbacks.push_back(std::move(reg.callback));
  }
  for (ResyncCallback& resync : pending_resync) {
    _resync.push_back(std::move(resync));
  }
}

void CfgChangeCbThread::deliver(const CfgChangeNotice& notice) {
  auto found = _cfg_change_callbacks.find(property_key(notice.section, notice.pty));
  if (found == _cfg_change_callbacks.end()) {
    return;
  }
  const bool debug = _log.is_enabled_for(log::DEBUG);
  for (const Entry& entry : found->second) {
    if (entry.conn_id && entry.conn_id != notice.conn_id) {
      continue;
    }
    for (const ChangeCallback& callback : entry.callbacks) {
      if (debug) {
        _log.debug("Executing callback " + callback.name + " with args: " + notice.describe());
      }
      try {
        callback.fn(notice);
      } catch (const std::exception& e) {
        _log.exception("Error executing callback " + callback.name +
                       " with args: " + notice.describe() + ". " + e.what());
      } catch (...) {
        _log.exception("Error executing callback " + callback.name +
                       " with args: " + notice.describe() + ". ");
      }
    }
  }
}

bool CfgChangeCbThread::reconnect(redis_utils::PubSub& sub) {
  double wait = RECONNECT_FIRST_S;
  while (!_stop_event.wait(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait)))) {
    try {
      sub.reconnect();
      _log.info("Reconnected to channel " + std::string(CFG_CHANGE_CHANNEL));
      return true;
    } catch (const std::exception&) {
      wait = std::min(wait * 2, RECONNECT_LONGEST_S);
    }
  }
  return false;
}

bool CfgChangeCbThread::resync() {
  take_pending();
  bool connected = true;
  for (const ResyncCallback& resync : _resync) {
    try {
      resync.fn();
    } catch (const dcf::ConnectionError& e) {
      _log.warning("Lost connection again while re-reading " + resync.name + ": " + e.what());
      connected = false;
      break;
    } catch (const std::exception& e) {
      _log.exception("Error re-reading " + resync.name + ". " + e.what());
    }
  }
  return connected;
}

void CfgChangeCbThread::run() {
  _log.info("Starting CfgChangeCbThread thread");
  redis_utils::PubSub sub = _ri.pubsub({.ignore_subscribe_messages = true});
  bool connected = true;
  try {
    _ri.subscribe_to_channel(CFG_CHANGE_CHANNEL, sub);
  } catch (const dcf::ConnectionError& e) {
    _log.warning("Lost connection of channel " + std::string(CFG_CHANGE_CHANNEL) + ": " + e.what());
    connected = false;
  }
  while (!_stop_event.is_set()) {
    if (!connected) {
      if (!reconnect(sub)) {
        return;
      }
      connected = resync();
      continue;
    }
    std::optional<redis_utils::Message> record;
    try {
      record = sub.get_message(LISTEN_STEP_S);
    } catch (const dcf::ConnectionError& e) {
      _log.warning("Lost connection of channel " + std::string(CFG_CHANGE_CHANNEL) + ": " +
                   e.what());
      connected = false;
      continue;
    } catch (const redis_utils::RedisError& e) {
      _log.error("Dropped a malformed record of channel " + std::string(CFG_CHANGE_CHANNEL) + ": " +
                 e.what());
      continue;
    }
    if (!record || record->type != "message") {
      continue;
    }
    take_pending();
    CfgChangeNotice notice;
    try {
      notice = CfgChangeNotice::decode(record->data);
    } catch (const dcf::ValueError& e) {
      // The text is not shown: it may carry a password.
      _log.error(std::string("Dropped a malformed change notice: ") + e.what());
      continue;
    }
    deliver(notice);
  }
}

}  // namespace dcf::config
