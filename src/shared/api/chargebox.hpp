#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_config.hpp"
#include "api/command.hpp"
#include "api/worker_pool.hpp"
#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "toolbox/event.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::api {

// The command API, one class for both ends. In the supervisor, initialize() starts the listener
// thread "ChargeboxApi-Listener" on the request channel; each request is checked, rebuilt as its
// registered command and run on a pool of worker threads, and the request record comes back on
// the request's own response channel with "response" appended. Processes forked from the
// supervisor inherit the initialised instance without its threads and use it to call().
//
// Request: {"class", "uuid", "timestamp", "kwargs"}; response: the request as received plus
// "response": {"error", "timestamp", "data"}, and "refused" after them when the command refused
// its input (config::schema::ValidationError): the refusal's error map. A request that is not an
// object, names no registered class or has no canonical uuid is dropped unanswered, and nothing
// runs.
class ChargeboxApi : public toolbox::Singleton<ChargeboxApi> {
 public:
  // The station's instance is instance(); tests may make their own with other settings.
  explicit ChargeboxApi(ApiConfig config = {});
  // shutdown() in the process that made the instance.
  ~ChargeboxApi();
  ChargeboxApi(const ChargeboxApi&) = delete;
  ChargeboxApi& operator=(const ChargeboxApi&) = delete;

  const ApiConfig& config() const { return _config; }

  // Keeps the interface (given the API's logger) and starts the listener; a second call only
  // warns "API already initialized".
  void initialize(std::unique_ptr<redis_utils::RedisInterface> redis_interface);
  // Registers a command class under its name; a name registered already is ignored with a
  // warning. Done at start-up, before any request can come and before any child is forked.
  void register_command(CommandClass command_cls);
  template <Command T>
  void register_command() {
    register_command(command_class<T>());
  }
  // The volatile server the API talks over (set by initialize), for what the processes it joins
  // share besides commands; ApiException when not initialised.
  const redis_utils::RedisInterface& redis_interface() const;
  // The registered class names, in registration order.
  std::vector<std::string> list_api_methods() const;
  // Takes no more requests, lets every command already handed to the pool end (their answers
  // are published) and stops and joins the listener. Final; a second call returns at once.
  void shutdown();

  // Runs `command` in the process that listens and returns the "data" of its answer. Every
  // failure is ApiException: not initialised, class not registered here, no answer within
  // req_timeout, or "Command processing failed: " and the error the listener reported; an
  // answer that carries "refused" is ApiRefusal with that error map. Safe on several threads at
  // once.
  Json call(const ApiCommand& command) const;

  // One request as the listener hands it to the pool: the decoded message data.
  void _process_incoming_command(const Json& msg);

 private:
  void _run_command_listener(const std::atomic<bool>& stop);
  const CommandClass* find_class(std::string_view name) const;
  Json _process_evse_command(const ApiCommand& command) const;
  // Waits for the server's confirmation of the response channel's subscription.
  void await_subscription(redis_utils::PubSub& pubsub, const Json& payload) const;
  std::string timeout_text(const Json& payload) const;
  Json _wait_for_response(redis_utils::PubSub& pubsub, std::string_view res_channel,
                          const Json& payload) const;
  Json _process_response(const Json& response) const;
  std::string response_channel(std::string_view uuid) const;
  void publish_response(const Json& request, std::string_view uuid, const Json& error,
                        const Json& data, const Json* refused = nullptr) const;

  const ApiConfig _config;
  log::Logger& _logger;
  const pid_t _owner;
  // Set once by initialize, before the listener starts; read by every thread afterwards.
  std::unique_ptr<redis_utils::RedisInterface> _redis_interface;
  // Filled at start-up only (before requests and forks), afterwards only read.
  std::vector<CommandClass> _command_registry;
  toolbox::Event _shutdown_event;
  std::unique_ptr<redis_utils::ListenerThread> _listener_thread;
  std::recursive_mutex _lock;  // serialises initialize, register_command and shutdown
  std::unique_ptr<WorkerPool> _executor;
};

}  // namespace dcf::api
