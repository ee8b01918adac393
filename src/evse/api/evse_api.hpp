#pragma once

#include <concepts>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "src/evse/api/commands/evse_command.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse::api {

// A command that got no answer in time ("Request <uuid> timed out") or an error answer
// ("Error processing evse command. " and the error).
class EvseApiException : public dcf::Error {
 public:
  using Error::Error;
};

class EvseApi;

// What register_extension keeps: an object built with the API and its logger.
class EvseApiExtension {
 public:
  virtual ~EvseApiExtension() = default;
};

// An extension class: named by NAME, built from the API and the API's logger.
template <class T>
concept Extension = std::derived_from<T, EvseApiExtension> &&
    std::constructible_from<T, EvseApi&, log::Logger&> && requires {
  { T::NAME } -> std::convertible_to<std::string_view>;
};

// How other processes reach the charging process of a connector. Stop, state and idle travel as
// commands over the volatile Redis server and wait at most _req_timeout for the answer; once the
// calling process is being stopped (its stop request raised), none is sent and a wait under way
// ends at once: the charging processes, stopped with it, answer nothing more. The live charge
// record and the measures are read from Redis directly. One object serves every connector and
// any number of threads at once.
class EvseApi {
 public:
  // Seconds a command waits for its answer, counted from the publication of its request.
  static constexpr int _req_timeout = 1;

  // Sends nothing and logs nothing.
  EvseApi();
  ~EvseApi();
  EvseApi(const EvseApi&) = delete;
  EvseApi& operator=(const EvseApi&) = delete;

  // Builds T(*this, logger) once and keeps it under T::NAME; a name registered already keeps its
  // first object (WARNING "Extension '<name>' is already registered"). A failing constructor
  // stores nothing.
  template <Extension T>
  void register_extension() {
    register_extension(T::NAME, [](EvseApi& api, log::Logger& logger) {
      return std::unique_ptr<EvseApiExtension>(new T(api, logger));
    });
  }
  // The object registered under `extension_name`, or nullptr.
  EvseApiExtension* get_extension(std::string_view extension_name) const;

  // The "data" of the answer to a StopCommand: what the stop did ("Charge stopping", "Session
  // stopped before charging"). EvseApiException on a time-out or an error answer (among them
  // "Nothing to stop in state <state>"); store errors pass through.
  toolbox::Json stop_charge(int conn_id) const;
  // The name of the connector's current charging state; none on any failure (a failure other
  // than EvseApiException is logged "get_state error. <text>").
  std::optional<std::string> get_state(int conn_id) const;
  // The answer to IsIdle: true in "TIdle", false otherwise. Failures as stop_charge.
  toolbox::Json is_idle(int conn_id) const;
  // The connector's reboot check: whether get_state gives "TIdle", "T25" or "T34". Never throws.
  bool can_reboot(int conn_id) const;

  // Direct reads of Redis; their errors pass through.
  // The "cp_state" of the live charge record; null when there is none.
  toolbox::Json get_cp_state(int conn_id) const;
  // The live charge record as Charge::get_charge_data gives it.
  toolbox::Json get_current_charge_data(int conn_id) const;
  // {"power": ..., "voltage": {...}, "intensity": {...}}: power per phase in W, in kW with `kw`,
  // and one number with `total_power`.
  toolbox::Json get_measures(int conn_id, bool kw = false, bool total_power = false) const;

  // One command exchange with the connector's charging process; the "data" of its answer.
  toolbox::Json _process_evse_command(const EvseCommand& command, int conn_id) const;
  // Publishes the request on `channel` until a charging process hears it, for at most
  // _req_timeout (a process that starts opens its command channel a moment after the station's
  // other processes may ask it). False when none did, or once the process is being stopped.
  bool _publish_request(redis_utils::PubSub& pubsub, const std::string& channel,
                        const toolbox::Json& request) const;
  // The wait of one exchange: the first message of `res_channel` on `pubsub` within
  // _req_timeout from now; other messages are logged and skipped. None when the time ran out.
  std::optional<redis_utils::Message> _await_answer(redis_utils::PubSub& pubsub,
                                                    std::string_view res_channel) const;

  log::Logger& logger() const { return _logger; }

 private:
  using Factory = std::unique_ptr<EvseApiExtension> (*)(EvseApi&, log::Logger&);
  void register_extension(std::string_view name, Factory factory);
  // A subscription connection for one call: an idle one of an earlier call, or a new one.
  redis_utils::PubSub take_subscription() const;
  // Keeps the connection for a later call once the server has confirmed the end of its last
  // subscription (nothing of that channel can follow); otherwise it is closed.
  void give_back(redis_utils::PubSub pubsub) const;

  log::Logger& _logger;
  redis_utils::RedisInterface _redis_interface;
  mutable std::mutex _idle_mutex;  // guards _idle
  mutable std::vector<redis_utils::PubSub> _idle;
  mutable std::mutex _extensions_mutex;  // guards extensions
  std::map<std::string, std::unique_ptr<EvseApiExtension>, std::less<>> extensions;
};

}  // namespace dcf::evse::api
