#include "config/external_pty/external_pty.hpp"

#include <utility>

#include "config/password_hash.hpp"
#include "config/secret_mask.hpp"
#include "config/stored_form.hpp"
#include "log/log_handler.hpp"
#include "log/mask.hpp"
#include "platform/fork_guard.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/versionmanager/version_manager.hpp"

namespace dcf::config {

namespace {

constexpr std::string_view CLASS_NAME = "ExternalPropertyInterface";
constexpr std::string_view TRIGGER_NAME = "ExternalPropertyInterface._reported_properties_wrapper";

std::mutex& registered(std::mutex& m) {
  platform::register_fork_guarded(m);
  return m;
}

// The connector id of a timer-change message: none unless it is a whole number.
ConnId timer_change_conn(const Json& conn_id) {
  if (conn_id.is_number_integer()) {
    return conn_id.get<int>();
  }
  return std::nullopt;
}

}  // namespace

void ExternalPropertyInterface::set_volatile_socket(std::string volatile_sock) {
  _volatile_sock = std::move(volatile_sock);
}

ExternalPropertyInterface::ExternalPropertyInterface()
    : _log(log::LogHandler::instance().get_logger(std::string(CLASS_NAME))),
      _version(toolbox::VersionManager::instance().version()),
      _rfid_handler(rfid::RfidHandler::instance()),
      _ri_volatile(_volatile_sock),
      _pty_change_hooks(std::make_shared<const std::vector<PtyChangeHook>>()),
      _get_ocpp_reported_keys([] { return Json::object(); }),
      _change_ocpp_key([](std::string_view, const Json&) {}) {
  registered(_class_mutex);
  registered(_plug_mutex);
  ch().subscribe_to_reported_config_change(
      {std::string(TRIGGER_NAME),
       [this](const CfgChangeNotice& notice) { _reported_properties_wrapper(notice.conn_id); }});
  th().subscribe_to_timer_change(
      {std::string(TRIGGER_NAME), [this](const timer::TimerChange& change) {
         _reported_properties_wrapper(timer_change_conn(change.conn_id));
       }});
  OcppReportedKeysSubscriber subscriber;
  {
    std::lock_guard guard(_class_mutex);
    subscriber = _ocpp_subscribe_reported_keys;
  }
  if (subscriber) {
    subscriber(trigger_for_ocpp());
  }
  _rfid_handler.subscribe_to_rfid_reg_change(
      {std::string(TRIGGER_NAME), [this](const Json&) { _reported_properties_wrapper({}); }});
  std::lock_guard guard(_class_mutex);
  _built = this;
}

OcppKeyChangeCallback ExternalPropertyInterface::trigger_for_ocpp() {
  return [this](std::string_view, const Json&) { _reported_properties_wrapper({}); };
}

void ExternalPropertyInterface::set_ocpp_subscribe_reported_keys(
    OcppReportedKeysSubscriber callback) {
  if (!callback) {
    throw ValueError("Provided callback is not callable.");
  }
  ExternalPropertyInterface* built;
  {
    std::lock_guard guard(registered(_class_mutex));
    _ocpp_subscribe_reported_keys = callback;
    built = _built;
  }
  // A subscriber that comes after the instance would otherwise never learn of the trigger, and
  // changes of the OCPP keys would never reach the device twin.
  if (built != nullptr) {
    callback(built->trigger_for_ocpp());
  }
}

void ExternalPropertyInterface::set_change_ocpp_key(OcppKeyWriter func) {
  if (!func) {
    throw ValueError("Provided callback is not callable.");
  }
  std::lock_guard guard(_plug_mutex);
  _change_ocpp_key = std::move(func);
}

void ExternalPropertyInterface::set_get_ocpp_reported_keys(OcppReportedKeysReader func) {
  if (!func) {
    throw ValueError("Provided func is not callable.");
  }
  std::lock_guard guard(_plug_mutex);
  _get_ocpp_reported_keys = std::move(func);
}

void ExternalPropertyInterface::add_pty_change_hook(PtyChangeHook hook) {
  if (!hook.fn) {
    throw ValueError("Provided hook is not callable.");
  }
  std::lock_guard guard(_plug_mutex);
  auto hooks = std::make_shared<std::vector<PtyChangeHook>>(*_pty_change_hooks);
  hooks->push_back(std::move(hook));
  _pty_change_hooks = std::move(hooks);
}

OcppReportedKeysReader ExternalPropertyInterface::reported_keys_reader() const {
  std::lock_guard guard(_plug_mutex);
  return _get_ocpp_reported_keys;
}

timer::ConnectorTimer& ExternalPropertyInterface::connector_timer(int conn_id) {
  timer::ConnectorTimer* timers = th().get_connector_timer(conn_id);
  if (timers == nullptr) {
    throw ValueError("Connector " + std::to_string(conn_id) +
                     " is not a connector of this station; it has no timers");
  }
  return *timers;
}

std::string ExternalPropertyInterface::external_text(std::string_view pty, const Json& value) {
  const schema::Schema* schema = ConfigHandler::get_pty_schema(pty);
  if (schema == nullptr) {
    return toolbox::convert_type_to_str(value);
  }
  const std::string name(pty);
  try {
    Json dumped = schema->dump(Json{{name, value}}, schema::Context{.external_load = true});
    auto entry = dumped.find(name);
    return toolbox::convert_type_to_str(entry == dumped.end() ? Json() : *entry);
  } catch (const std::exception& error) {
    std::string line = "Error dumping schema with pty: " + name;
    if (!is_secret_property(pty)) {
      line += ", value: " + toolbox::py_str(value);
    }
    _log.warning(line + ". " + error.what());
    return toolbox::convert_type_to_str(value);
  }
}

std::string ExternalPropertyInterface::get(std::string_view pty, ConnId conn_id) {
  if (_log.is_enabled_for(log::DEBUG)) {
    _log.debug("Getting property:" + std::string(pty) + ", conn_id:" + conn_id_text(conn_id));
  }
  if (pty == "version") {
    return _version;
  }
  if (is_hashed_property(pty)) {
    return std::string(log::kSecretMask);  // neither the password nor its hash leaves the store
  }
  if (conn_id) {
    if (pty == "programed") {
      return connector_timer(*conn_id).is_any_timer_programmed() ? "1" : "0";
    }
    if (auto name = match_timer_property(pty)) {
      std::optional<timer::Timer> timer = connector_timer(*conn_id).get_timer(name->timer_id);
      if (!timer) {
        return "";
      }
      return toolbox::convert_type_to_str(_get_timer_external_property(name->timer_kw, *timer));
    }
  }
  return external_text(pty, ch().get_config_agnostic(pty, conn_id));
}

void ExternalPropertyInterface::set(std::string_view pty, const Json& value, ConnId conn_id) {
  {
    std::string line = "Setting property: " + std::string(pty);
    if (!is_secret_property(pty)) {
      line += ", value: " + toolbox::py_str(value);
    }
    _log.info(line + ", connector_id: " + conn_id_text(conn_id));
  }
  if (pty == "programed") {
    return;
  }
  if (OcppReportedKeysReader reader = reported_keys_reader()) {
    Json keys = reader();
    if (keys.is_object() && keys.contains(pty)) {
      OcppKeyWriter writer;
      {
        std::lock_guard guard(_plug_mutex);
        writer = _change_ocpp_key;
      }
      writer(pty, value);
      return;
    }
  }
  if (conn_id) {
    if (auto name = match_timer_property(pty)) {
      set_timer_field(*name, value, *conn_id);
      return;
    }
  }
  if (pty == "registered_rfid") {
    restore_registered_rfid(value);
    return;
  }
  set_general(pty, value, conn_id);
}

void ExternalPropertyInterface::set_general(std::string_view pty, const Json& value,
                                            ConnId conn_id) {
  const std::string name(pty);
  const schema::Schema* schema = ConfigHandler::get_pty_schema(pty);
  // A text setting takes the text as sent: a pass phrase "12345678" is not a number.
  Json new_value = value.is_string()
                       ? checked_form(schema != nullptr ? schema->find_field(name) : nullptr,
                                      value.get_ref<const std::string&>())
                       : value;
  if (schema != nullptr) {
    _log.debug("Validating property " + name);
    Json loaded =
        schema->load(Json{{name, std::move(new_value)}}, schema::Context{.external_load = true});
    auto entry = loaded.find(name);
    if (entry == loaded.end()) {
      throw RuntimeError("The schema of " + name + " loaded no value for it");
    }
    new_value = std::move(*entry);
  }
  std::optional<std::string> prev_value;
  try {
    prev_value = get(pty, conn_id);
  } catch (const ValueError&) {
  }
  const bool unchanged = is_hashed_property(pty)
                             ? matches_stored_password(ch().get_config_agnostic(pty, conn_id),
                                                       toolbox::convert_type_to_str(new_value))
                             : prev_value && *prev_value == external_text(pty, new_value);
  if (unchanged) {
    _log.warning("Property is not changing. Skipping further processing.");
    return;
  }
  try {
    ch().set_config_agnostic(pty, new_value, conn_id);
  } catch (const ValueError&) {
    _log.warning("Could not set pty " + name + ". Does it exist?");
  }
  std::shared_ptr<const std::vector<PtyChangeHook>> hooks;
  {
    std::lock_guard guard(_plug_mutex);
    hooks = _pty_change_hooks;
  }
  for (const PtyChangeHook& hook : *hooks) {
    hook.fn(pty, new_value, prev_value, conn_id);
  }
}

}  // namespace dcf::config
