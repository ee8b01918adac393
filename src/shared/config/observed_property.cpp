#include "config/observed_property.hpp"

#include <mutex>
#include <utility>

#include "config/handler.hpp"
#include "toolbox/repr.hpp"

namespace dcf::config {

namespace {

Json read_store(ConfigHandler& ch, PtyType pty_type, const std::string& section,
                const std::string& pty, ConnId conn_id) {
  return pty_type == PtyType::CFG ? ch.get_config(section, pty, conn_id)
                                  : ch.get_dynamic_pty(section, pty, conn_id);
}

}  // namespace

void ObservedProperty::register_json_form() {
  static const bool registered = [] {
    toolbox::register_type<ObservedProperty>([](const ObservedProperty& p) { return p.value(); });
    return true;
  }();
  (void)registered;
}

ObservedProperty::ObservedProperty(PtyType pty_type, std::string section, std::string pty,
                                   ConnId conn_id) {
  register_json_form();
  auto state = std::make_shared<State>();
  state->pty_type = pty_type;
  state->section = std::move(section);
  state->pty = std::move(pty);
  state->conn_id = conn_id;
  ConfigHandler& ch = ConfigHandler::instance();
  state->lock = &ConfigHandler::get_lock(pty_type, state->section, state->pty, conn_id);

  // Registering never waits for the listener, so it is done under the lock: a write of the
  // property holds the same lock while it stores and announces, and so cannot slip between the
  // read and the registration.
  std::lock_guard guard(*state->lock);
  state->value = read_store(ch, pty_type, state->section, state->pty, conn_id);
  CfgChangeCbThread& listener = ch.callback_thread(pty_type);
  listener.add_callback(state->section, state->pty,
                        ChangeCallback{"_update",
                                       [state](const CfgChangeNotice& notice) {
                                         Json fresh = notice.require_value();
                                         std::lock_guard hold(*state->lock);
                                         state->value.swap(fresh);
                                       }},
                        conn_id);
  // Notices of changes made while the connection was down are gone: read the store again.
  listener.add_resync(ResyncCallback{"_update", [state] {
                                       Json fresh =
                                           read_store(ConfigHandler::instance(), state->pty_type,
                                                      state->section, state->pty, state->conn_id);
                                       std::lock_guard hold(*state->lock);
                                       state->value.swap(fresh);
                                     }});
  _state = std::move(state);
}

const ObservedProperty::State& ObservedProperty::state() const {
  if (!_state) {
    throw dcf::RuntimeError("ObservedProperty was never filled");
  }
  return *_state;
}

Json ObservedProperty::value() const {
  const State& s = state();
  std::lock_guard guard(*s.lock);
  return s.value;
}

ObservedProperty::operator bool() const {
  const Json held = value();
  switch (held.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return held.get<bool>();
    case Json::value_t::number_integer:
      return held.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return held.get<uint64_t>() != 0;
    case Json::value_t::number_float:
      return held.get<double>() != 0.0;
    case Json::value_t::string:
      return !held.get_ref<const std::string&>().empty();
    default:  // lists, maps, raw bytes
      return !held.empty();
  }
}

std::string ObservedProperty::str() const {
  return toolbox::py_str(value());
}

std::string ObservedProperty::repr() const {
  return toolbox::py_repr(value());
}

Json ObservedProperty::get_state() const {
  const State& s = state();
  Json record = Json::object();
  record["pty_type"] = static_cast<int>(s.pty_type);
  record["section"] = s.section;
  record["pty"] = s.pty;
  record["conn_id"] = s.conn_id ? Json(*s.conn_id) : Json();
  record["value"] = value();
  return record;
}

void ObservedProperty::set_state(const Json& state) {
  register_json_form();
  auto restored = std::make_shared<State>();
  try {
    const int kind = state.at("pty_type").get<int>();
    if (kind != static_cast<int>(PtyType::CFG) && kind != static_cast<int>(PtyType::DYNAMIC)) {
      throw dcf::ValueError("Invalid pty_type " + std::to_string(kind));
    }
    restored->pty_type = static_cast<PtyType>(kind);
    restored->section = state.at("section").get<std::string>();
    restored->pty = state.at("pty").get<std::string>();
    const Json& conn = state.at("conn_id");
    if (!conn.is_null()) {
      restored->conn_id = conn.get<int>();
    }
    restored->value = state.at("value");
  } catch (const Json::exception& e) {
    throw dcf::ValueError(std::string("Invalid ObservedProperty state: ") + e.what());
  }
  ConfigHandler::instance();
  restored->lock = &ConfigHandler::get_lock(restored->pty_type, restored->section, restored->pty,
                                            restored->conn_id);
  _state = std::move(restored);
}

PtyType ObservedProperty::pty_type() const {
  return state().pty_type;
}

const std::string& ObservedProperty::section() const {
  return state().section;
}

const std::string& ObservedProperty::pty() const {
  return state().pty;
}

ConnId ObservedProperty::conn_id() const {
  return state().conn_id;
}

}  // namespace dcf::config
