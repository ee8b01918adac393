#include "config/handler.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "config/cfg.hpp"
#include "config/secret_mask.hpp"
#include "log/log_handler.hpp"
#include "log/mask.hpp"
#include "toolbox/n_conns.hpp"
#include "toolbox/repr.hpp"

namespace dcf::config {

namespace {

constexpr PtyType DEFAULT_SEARCH[] = {PtyType::STATIC, PtyType::CFG, PtyType::DYNAMIC};

std::string_view namespace_of(PtyType pty_type) {
  switch (pty_type) {
    case PtyType::CFG:
      return CFG_NS;
    case PtyType::STATIC:
      return STATIC_CFG_NS;
    case PtyType::DYNAMIC:
      return DYNAMIC_CFG_NS;
  }
  return CFG_NS;
}

std::string lock_name(std::string_view section, std::string_view pty, bool common, ConnId conn_id) {
  std::string name(section);
  name += ':';
  if (!common) {
    name += conn_id_text(conn_id);
    name += ':';
  }
  name += pty;
  return name;
}

// The printed form of the property dictionary, with the defaults of secret properties masked.
std::string describe(const PropertyDict& dict) {
  Json printable = Json::object();
  for (const auto& [pty, info] : dict.items()) {
    Json record = Json::object();
    record["pty_type"] = to_string(info.pty_type);
    record["section"] = info.section;
    if (info.entry->is_object()) {
      for (auto it = info.entry->begin(); it != info.entry->end(); ++it) {
        record[it.key()] =
            it.key() == "default" && is_secret_property(pty) ? Json(log::kSecretMask) : *it;
      }
    }
    printable[pty] = std::move(record);
  }
  return toolbox::py_str(printable);
}

}  // namespace

const PropertyInfo* PropertyDict::find(std::string_view pty) const {
  auto it = _index.find(pty);
  return it == _index.end() ? nullptr : &_items[it->second].second;
}

void PropertyDict::put(const std::string& pty, PropertyInfo info) {
  auto [it, added] = _index.try_emplace(pty, _items.size());
  if (added) {
    _items.emplace_back(pty, std::move(info));
  } else {
    _items[it->second].second = std::move(info);
  }
}

void ConfigHandler::configure(std::string static_cfg_path, Json cfg, Json static_cfg,
                              Json dynamic_pty, SchemaFinder get_pty_schema,
                              const StoreSockets& sockets) {
  // Instances refer to the tables and clients: they are set once for the life of the process.
  if (_configured) {
    throw dcf::RuntimeError("ConfigHandler is already configured");
  }
  _static_cfg_path = std::move(static_cfg_path);
  _pty_data.clear();
  _pty_data.emplace(PtyType::CFG, std::move(cfg));
  _pty_data.emplace(PtyType::DYNAMIC, std::move(dynamic_pty));
  _pty_data.emplace(PtyType::STATIC, std::move(static_cfg));
  _get_pty_schema = std::move(get_pty_schema);
  _ri_volatile = std::make_unique<redis_utils::RedisInterface>(sockets.volatile_sock);
  _ri_persistent = std::make_unique<redis_utils::RedisInterface>(sockets.persistent_sock);
  _n_connectors = toolbox::NumConnectors::get();
  std::map<PtyType, LockMap> locks;
  locks.emplace(PtyType::CFG, _create_property_locks(PtyType::CFG, _pty_data.at(PtyType::CFG)));
  locks.emplace(PtyType::DYNAMIC,
                _create_property_locks(PtyType::DYNAMIC, _pty_data.at(PtyType::DYNAMIC)));
  _pty_locks = std::move(locks);
  _configured = true;
}

const schema::Schema* ConfigHandler::get_pty_schema(std::string_view pty) {
  return _get_pty_schema ? _get_pty_schema(pty) : nullptr;
}

ConfigHandler::LockMap ConfigHandler::_create_property_locks(PtyType pty_type,
                                                             const Json& pty_data_dict) {
  LockMap locks;
  auto& arena = toolbox::SharedArena::instance();
  const std::string prefix = "pty_lock:" + std::string(namespace_of(pty_type)) + ":";
  const int n_connectors = _n_connectors.value_or(0);
  for (auto section = pty_data_dict.begin(); section != pty_data_dict.end(); ++section) {
    for (auto entry = section->begin(); entry != section->end(); ++entry) {
      if (!entry->is_object() || !entry->contains("common")) {
        throw dcf::KeyError("common");
      }
      const bool common = flag_is_set(*entry, "common");
      std::vector<std::string> names;
      if (common) {
        names.push_back(lock_name(section.key(), entry.key(), true, {}));
      } else {
        for (int conn_id = 0; conn_id < n_connectors; ++conn_id) {
          names.push_back(lock_name(section.key(), entry.key(), false, conn_id));
        }
      }
      for (auto& name : names) {
        toolbox::IpcMutex& lock = arena.mutex(prefix + name);
        locks.insert_or_assign(std::move(name), &lock);
      }
    }
  }
  return locks;
}

const ConfigHandler::LockMap& ConfigHandler::pty_locks(PtyType pty_type) {
  auto it = _pty_locks.find(pty_type);
  if (it == _pty_locks.end()) {
    throw dcf::KeyError(std::string(to_string(pty_type)));
  }
  return it->second;
}

toolbox::IpcMutex& ConfigHandler::get_lock(PtyType pty_type, std::string_view section,
                                           std::string_view pty, ConnId conn_id) {
  auto table = _pty_data.find(pty_type);
  const Json* entry = table == _pty_data.end() ? nullptr : find_entry(table->second, section, pty);
  if (entry == nullptr) {
    throw dcf::RuntimeError("Invalid pty - pty_type: " + std::string(to_string(pty_type)) +
                            ", section: " + std::string(section) + ", pty: " + std::string(pty) +
                            ", conn_id: " + conn_id_text(conn_id));
  }
  const std::string name = lock_name(section, pty, flag_is_set(*entry, "common"), conn_id);
  const LockMap& locks = pty_locks(pty_type);
  auto it = locks.find(name);
  if (it == locks.end()) {
    throw dcf::KeyError(name);
  }
  return *it->second;
}

const Json& ConfigHandler::table_of(PtyType pty_type) {
  auto it = _pty_data.find(pty_type);
  if (it == _pty_data.end()) {
    throw dcf::KeyError(std::string(to_string(pty_type)));
  }
  return it->second;
}

ConfigHandler::ConfigHandler() : _logger(log::LogHandler::instance().get_logger("ConfigHandler")) {
  const Json& cfg = table_of(PtyType::CFG);
  const Json& dynamic = table_of(PtyType::DYNAMIC);
  const Json& statics = table_of(PtyType::STATIC);
  _cw.emplace(std::piecewise_construct, std::forward_as_tuple(PtyType::CFG),
              std::forward_as_tuple(std::string(CFG_NS), cfg, *_ri_persistent));
  _cw.emplace(std::piecewise_construct, std::forward_as_tuple(PtyType::DYNAMIC),
              std::forward_as_tuple(std::string(DYNAMIC_CFG_NS), dynamic, *_ri_volatile));
  _cw.emplace(std::piecewise_construct, std::forward_as_tuple(PtyType::STATIC),
              std::forward_as_tuple(std::string(STATIC_CFG_NS), statics, *_ri_volatile));
  _callback_thread_dict.emplace(PtyType::CFG, std::make_unique<CfgChangeCbThread>(*_ri_persistent));
  _callback_thread_dict.emplace(PtyType::DYNAMIC,
                                std::make_unique<CfgChangeCbThread>(*_ri_volatile));
  // Registered once per address space: a forked child inherits the registration, and the
  // handler stops the listeners of whichever instance runs them in the exiting process.
  static const bool at_exit_registered = std::atexit(&ConfigHandler::stop_listeners_at_exit) == 0;
  (void)at_exit_registered;
  _callback_thread_dict.at(PtyType::CFG)->start();
  _callback_thread_dict.at(PtyType::DYNAMIC)->start();
  _listening = this;
  _listening_pid = ::getpid();
}

CfgChangeCbThread& ConfigHandler::callback_thread(PtyType pty_type) {
  auto it = _callback_thread_dict.find(pty_type);
  if (it == _callback_thread_dict.end()) {
    throw dcf::KeyError(std::string(to_string(pty_type)));
  }
  return *it->second;
}

void ConfigHandler::stop_listeners() {
  for (auto& [pty_type, listener] : _callback_thread_dict) {
    listener->stop();
  }
  for (auto& [pty_type, listener] : _callback_thread_dict) {
    listener->join();
  }
}

void ConfigHandler::stop_listeners_at_exit() {
  if (_listening != nullptr && _listening_pid == ::getpid()) {
    _listening->stop_listeners();
  }
}

ConfigWrapper& ConfigHandler::get_config_wrapper(PtyType pty_type) {
  auto it = _cw.find(pty_type);
  if (it == _cw.end()) {
    throw dcf::KeyError(std::string(to_string(pty_type)));
  }
  return it->second;
}

const PropertyDict& ConfigHandler::_calculate_property_dict(std::span<const PtyType> pty_types) {
  std::lock_guard guard(_memo_mutex);
  for (const auto& [key, dict] : _property_dicts) {
    if (std::ranges::equal(key, pty_types)) {
      return *dict;
    }
  }
  auto dict = std::make_unique<PropertyDict>();
  for (PtyType pty_type : pty_types) {
    const Json& table = table_of(pty_type);
    for (auto section = table.begin(); section != table.end(); ++section) {
      for (auto entry = section->begin(); entry != section->end(); ++entry) {
        dict->put(entry.key(), PropertyInfo{pty_type, section.key(), &*entry});
      }
    }
  }
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("Properties dict: " + describe(*dict));
  }
  _property_dicts.emplace_back(std::vector<PtyType>(pty_types.begin(), pty_types.end()),
                               std::move(dict));
  return *_property_dicts.back().second;
}

const std::vector<std::string>& ConfigHandler::reported_pty_list() {
  std::call_once(_reported_once, [this] {
    for (PtyType pty_type : {PtyType::CFG, PtyType::DYNAMIC}) {
      const Json& table = table_of(pty_type);
      for (auto section = table.begin(); section != table.end(); ++section) {
        for (auto entry = section->begin(); entry != section->end(); ++entry) {
          if (flag_is_set(*entry, "reported")) {
            _reported_pty_list.push_back(entry.key());
          }
        }
      }
    }
  });
  return _reported_pty_list;
}

Json ConfigHandler::get_config(std::string_view section, std::string_view pty, ConnId conn_id) {
  return get_config_wrapper(PtyType::CFG).get_config(section, pty, conn_id);
}

void ConfigHandler::set_config(std::string_view section, std::string_view pty, const Json& value,
                               ConnId conn_id) {
  locked_write(PtyType::CFG, section, pty, value, conn_id);
}

Json ConfigHandler::get_static_config(std::string_view section, std::string_view pty,
                                      ConnId conn_id) {
  const ConfigWrapper& wrapper = get_config_wrapper(PtyType::STATIC);
  const Json* entry = conn_id ? find_entry(table_of(PtyType::STATIC), section, pty) : nullptr;
  if (entry == nullptr || !flag_is_set(*entry, "common")) {
    return wrapper.get_config(section, pty, conn_id);
  }
  // A station-wide property that the static file may still give for one connector (as for a
  // connector with a module of its own); without that, the connector has the station's value.
  Json own = wrapper.get_stored(section, pty, conn_id);
  return own.is_null() ? wrapper.get_config(section, pty) : own;
}

std::string ConfigHandler::get_static_text(std::string_view section, std::string_view pty,
                                           ConnId conn_id) {
  const ConfigWrapper& wrapper = get_config_wrapper(PtyType::STATIC);
  Json text = wrapper.get_stored_text(section, pty, conn_id);
  if (text.is_null() && conn_id) {
    const Json* entry = find_entry(table_of(PtyType::STATIC), section, pty);
    if (entry != nullptr && flag_is_set(*entry, "common")) {
      text = wrapper.get_stored_text(section, pty);
    }
  }
  if (text.is_string()) {
    return text.get<std::string>();
  }
  return toolbox::py_str(get_static_config(section, pty, conn_id));
}

Json ConfigHandler::get_dynamic_pty(std::string_view section, std::string_view pty,
                                    ConnId conn_id) {
  return get_config_wrapper(PtyType::DYNAMIC).get_config(section, pty, conn_id);
}

void ConfigHandler::set_dynamic_pty(std::string_view section, std::string_view pty,
                                    const Json& value, ConnId conn_id) {
  locked_write(PtyType::DYNAMIC, section, pty, value, conn_id);
}

void ConfigHandler::locked_write(PtyType pty_type, std::string_view section, std::string_view pty,
                                 const Json& value, ConnId conn_id) {
  toolbox::IpcMutex& lock = get_lock(pty_type, section, pty, conn_id);
  std::lock_guard guard(lock);
  get_config_wrapper(pty_type).set_config(section, pty, value, conn_id);
}

Json ConfigHandler::get_config_agnostic(std::string_view pty, ConnId conn_id,
                                        std::optional<std::span<const PtyType>> pty_types) {
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("get_config_agnostic| property: " + std::string(pty) +
                  ", conn_id: " + conn_id_text(conn_id));
  }
  const PropertyDict& dict = _calculate_property_dict(pty_types.value_or(DEFAULT_SEARCH));
  const PropertyInfo* info = dict.find(pty);
  if (info == nullptr) {
    _logger.warning("Property '" + std::string(pty) + "' does not exist");
    return Json();
  }
  return get_config_wrapper(info->pty_type)
      .get_config(info->section, pty, flag_is_set(*info->entry, "common") ? ConnId() : conn_id);
}

void ConfigHandler::set_config_agnostic(std::string_view pty, const Json& value, ConnId conn_id,
                                        std::optional<std::span<const PtyType>> pty_types) {
  _logger.info("set_config_agnostic| property: " + std::string(pty) +
               ", value: " + loggable_value(pty, value) + ", conn_id: " + conn_id_text(conn_id));
  const PropertyDict& dict = _calculate_property_dict(pty_types.value_or(DEFAULT_SEARCH));
  const PropertyInfo* info = dict.find(pty);
  if (info == nullptr) {
    _logger.warning("Property '" + std::string(pty) + "' data not found");
    return;
  }
  // A name of another kind (a static or run-time property, whose section may have no user
  // settings at all) is refused with the same text: the user settings have no such property.
  const Json& cfg = table_of(PtyType::CFG);
  const Json* entry = find_entry(cfg, info->section, pty);
  if (entry == nullptr) {
    throw dcf::RuntimeError("Invalid pty - section: " + info->section +
                            ", pty: " + std::string(pty) + ", conn_id: " + conn_id_text(conn_id));
  }
  // Held like the locked writers hold it, so that the stored value and the order of the
  // notices agree when several writers meet; a connector without a lock is written unlocked
  // (the wrapper refuses a missing connector id).
  const bool common = flag_is_set(*entry, "common");
  const ConnId target = common ? ConnId() : conn_id;
  ConfigWrapper& cw = get_config_wrapper(PtyType::CFG);
  const LockMap& locks = pty_locks(PtyType::CFG);
  auto lock =
      common || target ? locks.find(lock_name(info->section, pty, common, target)) : locks.end();
  if (lock == locks.end()) {
    cw.set_config(info->section, pty, value, target);
    return;
  }
  std::lock_guard guard(*lock->second);
  cw.set_config(info->section, pty, value, target);
}

Json ConfigHandler::get_plain_configuration(ConnId conn_id, std::span<const PtyType> pty_types) {
  const PropertyDict& dict = _calculate_property_dict(pty_types);
  Json plain = Json::object();
  for (const auto& [pty, info] : dict.items()) {
    plain[pty] = toolbox::py_str(get_config_agnostic(pty, conn_id, pty_types));
  }
  return plain;
}

}  // namespace dcf::config
