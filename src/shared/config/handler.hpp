#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/cfg_change_thread.hpp"
#include "config/config_wrapper.hpp"
#include "config/enum.hpp"
#include "config/property_table.hpp"
#include "config/schema/schema.hpp"
#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "redis_utils/unix_socket_path.hpp"
#include "toolbox/shared_arena.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::config {

// One property found by its bare name: its type, its section and its table entry.
struct PropertyInfo {
  PtyType pty_type;
  std::string section;
  const Json* entry;  // into the table given to configure
};

// Bare property name -> where it lives, in table order; a name held by several of the searched
// types resolves to the type that comes last.
class PropertyDict {
 public:
  const PropertyInfo* find(std::string_view pty) const;
  const std::vector<std::pair<std::string, PropertyInfo>>& items() const { return _items; }
  void put(const std::string& pty, PropertyInfo info);

 private:
  std::vector<std::pair<std::string, PropertyInfo>> _items;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> _index;
};

// Where the two Redis servers listen; the station's sockets unless a test says otherwise.
struct StoreSockets {
  std::string volatile_sock = std::string(redis_utils::UnixSocketPath::volatile_sock);
  std::string persistent_sock = std::string(redis_utils::UnixSocketPath::persistent_sock);
};

// The configuration store: every setting and shared run-time value as a property of a section,
// held once for the station or once per connector, of one of three types (PtyType).
//
// configure() runs once in the supervisor, before any process is forked: it keeps the property
// tables and the schema finder, makes the two Redis clients, reads the connector count and makes
// one inter-process lock per property (and connector) of the CFG and DYNAMIC tables; a second
// call after a successful one is refused. initialize() then fills the three namespaces, once per
// start, in the supervisor. Every process takes its own instance with instance(), which starts
// the process's two change listeners (user settings on the persistent server, run-time values on
// the volatile one); they are stopped and joined by stop_listeners(), at the latest when the
// process exits normally.
class ConfigHandler : public toolbox::ProcessSingleton<ConfigHandler> {
 public:
  // The schema of a property by its bare name, or nullptr when it has none. The external-load
  // flag is given per load or dump (schema::Context).
  using SchemaFinder = std::function<const schema::Schema*(std::string_view pty)>;
  using LockMap = std::map<std::string, toolbox::IpcMutex*, std::less<>>;

  static void configure(std::string static_cfg_path, Json cfg, Json static_cfg, Json dynamic_pty,
                        SchemaFinder get_pty_schema, const StoreSockets& sockets = {});

  // The schema finder given to configure; before that, nullptr for every property.
  static const schema::Schema* get_pty_schema(std::string_view pty);
  // The lock of one property: the single lock of a common property, else that of the given
  // connector. dcf::RuntimeError for a property the table lacks; dcf::KeyError for STATIC, or a
  // connector without a lock.
  static toolbox::IpcMutex& get_lock(PtyType pty_type, std::string_view section,
                                     std::string_view pty, ConnId conn_id);
  // One new inter-process lock per lock name of the table: "<section>:<pty>" for a common
  // property, "<section>:<conn_id>:<pty>" for each connector otherwise. Lock names are unique
  // per `pty_type`.
  static LockMap _create_property_locks(PtyType pty_type, const Json& pty_data_dict);
  // The locks made by configure; dcf::KeyError for a type without locks (STATIC).
  static const LockMap& pty_locks(PtyType pty_type);
  static const std::optional<std::string>& static_cfg_path() { return _static_cfg_path; }

  std::optional<int> n_conns() const { return _n_connectors; }
  ConfigWrapper& get_config_wrapper(PtyType pty_type);
  // Memoised per sequence of types for the life of the process: equal sequences get the same
  // object.
  const PropertyDict& _calculate_property_dict(std::span<const PtyType> pty_types);
  // The reported properties of the CFG table, then of the DYNAMIC table, in table order;
  // computed once.
  const std::vector<std::string>& reported_pty_list();

  Json get_config(std::string_view section, std::string_view pty, ConnId conn_id = {});
  void set_config(std::string_view section, std::string_view pty, const Json& value,
                  ConnId conn_id = {});
  // A station-wide property asked for one connector: the connector's own stored value (its
  // section followed by the connector id), else the station's value.
  Json get_static_config(std::string_view section, std::string_view pty, ConnId conn_id = {});
  // The stored text of a static property as it stands, without the decoding of
  // get_static_config: a device id "0042" or "1e5" stays that text. When nothing is stored, the
  // text of what get_static_config gives (its default, with its warning).
  std::string get_static_text(std::string_view section, std::string_view pty, ConnId conn_id = {});
  Json get_dynamic_pty(std::string_view section, std::string_view pty, ConnId conn_id = {});
  void set_dynamic_pty(std::string_view section, std::string_view pty, const Json& value,
                       ConnId conn_id = {});

  // By bare name, searching the tables of `pty_types` (by default STATIC, CFG, DYNAMIC); a
  // common property ignores `conn_id`. Null, with a warning, for a name no table holds.
  Json get_config_agnostic(std::string_view pty, ConnId conn_id = {},
                           std::optional<std::span<const PtyType>> pty_types = {});
  // Writes a bare name as a user setting, under its property lock. A name no table holds is
  // skipped with a warning; dcf::RuntimeError "Invalid pty - section: ..." when it is no user
  // setting (its section lacks it, or has no user settings at all).
  void set_config_agnostic(std::string_view pty, const Json& value, ConnId conn_id = {},
                           std::optional<std::span<const PtyType>> pty_types = {});
  // Bare name -> printed form of the value, for every property of the given types.
  Json get_plain_configuration(ConnId conn_id, std::span<const PtyType> pty_types);

  // Start-up loading: the static file into "static_cfg", the stored user settings into "cfg",
  // the run-time defaults into "dynamic_cfg"; unknown properties are dropped, values that fail
  // their schema are reset to the default, missing ones get it. Announces nothing. From then on
  // this process watches the volatile server (see restore_volatile_store).
  void initialize();
  // After this process's listener of the volatile server has connected again: when the server
  // came back empty (its run id changed since the namespaces were filled, or the static set is
  // gone), writes the static set and the run-time defaults again, with one warning line. True
  // when it wrote them. Errors of the server reach the caller (the listener tries again at its
  // next reconnection).
  bool restore_volatile_store();

  // `callback` runs in this process's listener on every change of the property (of the given
  // connector only, when one is given). Subscriptions last as long as the process.
  void subscribe_to_config_change(std::string_view section, std::string_view pty,
                                  ChangeCallback callback, ConnId conn_id = {});
  void subscribe_to_dynamic_pty_change(std::string_view section, std::string_view pty,
                                       ChangeCallback callback, ConnId conn_id = {});
  // On every change of a reported user setting or run-time value, of any connector.
  // dcf::ValueError "Provided callback: ... is not callable." for a callback without function.
  void subscribe_to_reported_config_change(ChangeCallback callback);
  // dcf::RuntimeError "Can not subscribe to static changes" for PtyType::STATIC.
  void _subscribe_to_change(PtyType pty_type, std::string_view section, std::string_view pty,
                            ChangeCallback callback, ConnId conn_id);

  // The listener of CFG or DYNAMIC changes; dcf::KeyError for STATIC.
  CfgChangeCbThread& callback_thread(PtyType pty_type);
  // Stops both listeners and waits for them.
  void stop_listeners();

 private:
  friend class toolbox::ProcessSingleton<ConfigHandler>;
  ConfigHandler();

  // One namespace's content while initialize() prepares it.
  struct WorkingConfig {
    toolbox::IniReader parser;
    std::string name;  // the namespace it fills
    bool resolves;     // values are read with %-references resolved
  };

  WorkingConfig _load_static_config();
  void _populate_static();
  void _populate_dynamic();
  // Notes the volatile server's run id and hands restore_volatile_store to the listener of that
  // server as its resync work (once per process).
  void _watch_volatile_server();
  // The volatile server's run id ("" when its answer holds none).
  std::string volatile_run_id() const;
  WorkingConfig _load_config();
  void _delete_deprecated_properties(WorkingConfig& config_parser, const Json& config_data);
  // Resets a failing value to its default in `config_data`, the table of the namespace loaded.
  void _validate(WorkingConfig& config_parser, const Json& config_data);
  void _set_default_values(WorkingConfig& config_parser, const Json& config_data);
  // Replaces every set-up password not yet in hash form by its hash.
  void _hash_clear_passwords(WorkingConfig& config_parser);

  static void stop_listeners_at_exit();

  static const Json& table_of(PtyType pty_type);
  void locked_write(PtyType pty_type, std::string_view section, std::string_view pty,
                    const Json& value, ConnId conn_id);

  // Class-wide state: written by configure only, before any instance or other process exists.
  inline static std::optional<std::string> _static_cfg_path;
  inline static std::map<PtyType, Json> _pty_data;
  inline static SchemaFinder _get_pty_schema;
  inline static std::unique_ptr<redis_utils::RedisInterface> _ri_volatile;
  inline static std::unique_ptr<redis_utils::RedisInterface> _ri_persistent;
  inline static std::optional<int> _n_connectors;
  inline static std::map<PtyType, LockMap> _pty_locks;
  inline static bool _configured = false;

  log::Logger& _logger;
  std::map<PtyType, ConfigWrapper> _cw;

  std::map<PtyType, std::unique_ptr<CfgChangeCbThread>> _callback_thread_dict;
  // The instance whose listeners run in this process (set by its constructor).
  inline static ConfigHandler* _listening = nullptr;
  inline static pid_t _listening_pid = 0;

  std::mutex _restore_mutex;  // guards the two below; held while the namespaces are refilled
  // The volatile server's run id when this process last filled its namespaces.
  std::string _volatile_run_id;
  bool _watching_volatile = false;

  std::mutex _memo_mutex;  // guards _property_dicts
  std::vector<std::pair<std::vector<PtyType>, std::unique_ptr<PropertyDict>>> _property_dicts;
  std::once_flag _reported_once;
  std::vector<std::string> _reported_pty_list;
};

}  // namespace dcf::config
