#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/handler.hpp"
#include "config/property_table.hpp"
#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "redis_utils/unix_socket_path.hpp"
#include "rfid/handler.hpp"
#include "timer/timer.hpp"
#include "timer/timer_handler.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::config {

// What the OCPP client plugs in: the reader of its configuration keys reported to the cloud
// (cloud name -> value), the writer of one key, and the subscription to changes of the reported
// keys.
using OcppReportedKeysReader = std::function<Json()>;
using OcppKeyWriter = std::function<void(std::string_view key, const Json& value)>;
using OcppKeyChangeCallback = std::function<void(std::string_view key, const Json& value)>;
using OcppReportedKeysSubscriber = std::function<void(OcppKeyChangeCallback callback)>;

// A change hook with the name that log lines show; called after a property was written from
// outside with the new value (as loaded), the previous value as text (none when it could not be
// read) and the connector id as given.
struct PtyChangeHook {
  std::string name;
  std::function<void(std::string_view pty, const Json& value,
                     const std::optional<std::string>& prev_value, ConnId conn_id)>
      fn;
};

// A timer field name: a keyword, an underscore and the timer number in decimal digits, matched
// at the start of the name (what follows the digits is not looked at).
struct TimerPropertyName {
  std::string_view timer_kw;
  int64_t timer_id;
};
// The keyword and number of a timer field name, or none. dcf::ValueError for a number too large
// to be a timer number.
std::optional<TimerPropertyName> match_timer_property(std::string_view pty);

// The one text interface through which the cloud and the Bluetooth LE app read and write the
// station's properties by bare name: stored properties (in their schema's cloud form), the
// application version, the connectors' timer fields and "programed", the registered RFID cards
// and the OCPP configuration keys that the OCPP client plugs in. It also builds each connector's
// reported map for its device twin and queues a twin report whenever something reported changes.
//
// One instance per process; a child forked after it exists keeps its copy, whose report trigger
// then runs only in the process that built it. The configuration store and the timer handler are
// asked for at each use, so a child works on its own.
class ExternalPropertyInterface : public toolbox::Singleton<ExternalPropertyInterface> {
 public:
  static constexpr std::array<std::string_view, 5> _timer_ext_prop = {
      "daysofweek", "hourstart", "minutestart", "hourend", "minuteend"};

  // The volatile server on which report requests are published by instances made from now on;
  // the station's socket unless a test says otherwise.
  static void set_volatile_socket(std::string volatile_sock);

  // Class-wide, before or after the instance exists. An instance that exists is subscribed at once
  // with its report trigger; one built later subscribes at its construction. dcf::ValueError
  // "Provided callback is not callable." for an empty function; nothing is replaced then.
  static void set_ocpp_subscribe_reported_keys(OcppReportedKeysSubscriber callback);
  // dcf::ValueError "Provided callback is not callable."; nothing is replaced then.
  void set_change_ocpp_key(OcppKeyWriter func);
  // dcf::ValueError "Provided func is not callable."; nothing is replaced then.
  void set_get_ocpp_reported_keys(OcppReportedKeysReader func);
  // Appended; a hook added twice runs twice. dcf::ValueError "Provided hook is not callable.".
  void add_pty_change_hook(PtyChangeHook hook);

  // The property as text: "version"; with a connector, "programed" and the timer fields of that
  // connector ("" for a timer it does not have); else the stored value after its schema's dump,
  // "null" for a name no property has. dcf::ValueError for "programed" or a timer field of a
  // connector the station does not have.
  std::string get(std::string_view pty, ConnId conn_id = {});
  // Writes a property from its text: to the OCPP client for its reported keys, to the connector's
  // timer for a timer field with a connector, to the card registry for "registered_rfid", else
  // through the property's schema to the store, unless unchanged, followed by the change hooks.
  void set(std::string_view pty, const Json& value, ConnId conn_id = {});

  // One timer field: the day digits ("8" for no day) as text, the four others as integers.
  // dcf::ValueError "Invalid property <kw>" for another keyword.
  static Json _get_timer_external_property(std::string_view timer_kw, const timer::Timer& timer);
  // Changes one field of `timer` from its text. Day digits 1 to 7 give days in their order, any
  // other character is skipped; hours and minutes must be whole numbers in range, else
  // dcf::ValueError and the timer is unchanged.
  static void _set_timer_external_property(timer::Timer& timer, std::string_view timer_kw,
                                           const Json& value);
  // Every field of every timer of the connector, named with a number of at least two digits, then
  // "programed" (1 or 0). dcf::ValueError for a connector the station does not have.
  Json _get_timer_external_properties(int conn_id);
  // The registered cards in their record form.
  Json _get_reg_rfid_external_pty();

  // The connector's reported map (name -> text): timers, reported properties, OCPP keys,
  // "registered_rfid", "version"; a name brought again keeps its first place and takes the later
  // value.
  Json get_reported_properties(int conn_id = 0);
  // Each reported property's text as get gives it.
  Json _get_config_reported_properties(int conn_id = 0);
  // Queues a twin report for the connector, or for every connector when none is named. Failures
  // are logged and the remaining connectors still get their request.
  void _reported_properties_wrapper(ConnId conn_id) noexcept;

 private:
  friend class toolbox::Singleton<ExternalPropertyInterface>;
  ExternalPropertyInterface();

  static ConfigHandler& ch() { return ConfigHandler::instance(); }
  static timer::TimerHandler& th() { return timer::TimerHandler::instance(); }
  // The connector's timers; dcf::ValueError naming the connector when the station lacks it.
  static timer::ConnectorTimer& connector_timer(int conn_id);

  OcppReportedKeysReader reported_keys_reader() const;
  OcppKeyChangeCallback trigger_for_ocpp();
  // The value in the form get returns: dumped through the schema (a failed dump is logged and
  // leaves the value as it is), as text.
  std::string external_text(std::string_view pty, const Json& value);
  void restore_registered_rfid(const Json& value);
  void set_timer_field(const TimerPropertyName& name, const Json& value, int conn_id);
  void set_general(std::string_view pty, const Json& value, ConnId conn_id);

  inline static std::string _volatile_sock =
      std::string(redis_utils::UnixSocketPath::volatile_sock);
  inline static std::mutex _class_mutex;  // guards _ocpp_subscribe_reported_keys, _built
  inline static OcppReportedKeysSubscriber _ocpp_subscribe_reported_keys;
  inline static ExternalPropertyInterface* _built = nullptr;

  log::Logger& _log;
  const std::string _version;
  rfid::RfidHandler& _rfid_handler;
  redis_utils::RedisInterface _ri_volatile;

  mutable std::mutex _plug_mutex;  // guards the three members below
  std::shared_ptr<const std::vector<PtyChangeHook>> _pty_change_hooks;
  OcppReportedKeysReader _get_ocpp_reported_keys;
  OcppKeyWriter _change_ocpp_key;
};

}  // namespace dcf::config
