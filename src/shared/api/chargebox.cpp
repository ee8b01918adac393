#include "api/chargebox.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "config/schema/validation_error.hpp"
#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "platform/fork_guard.hpp"
#include "redis_utils/errors.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/uuid.hpp"

namespace dcf::api {
namespace {

constexpr double RESUBSCRIBE_FIRST = 0.1;  // seconds before the first new subscription
constexpr double RESUBSCRIBE_LONGEST = 5.0;
constexpr std::chrono::seconds LISTENER_JOIN_PATIENCE{5};

std::chrono::nanoseconds span(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

ChargeboxApi::ChargeboxApi(ApiConfig config)
    : _config(std::move(config)),
      _logger(log::LogHandler::instance().get_logger("ChargeboxApi")),
      _owner(platform::current_pid()),
      _executor(std::make_unique<WorkerPool>(_config.max_worker_threads)) {}

ChargeboxApi::~ChargeboxApi() {
  if (platform::current_pid() == _owner) {
    shutdown();
    return;
  }
  // A forked copy: the listener's and the pool's threads are the parent's; leave them be.
  (void)_listener_thread.release();
  (void)_executor.release();
}

void ChargeboxApi::initialize(std::unique_ptr<redis_utils::RedisInterface> redis_interface) {
  std::lock_guard guard(_lock);
  if (_redis_interface) {
    _logger.warning("API already initialized");
    return;
  }
  _redis_interface = std::move(redis_interface);
  _redis_interface->set_logger(&_logger);
  _listener_thread = std::make_unique<redis_utils::ListenerThread>(
      "ChargeboxApi-Listener",
      [this](const std::atomic<bool>& stop) { _run_command_listener(stop); });
  _listener_thread->start();
  _logger.info("ChargeboxApi initialized successfully");
}

void ChargeboxApi::register_command(CommandClass command_cls) {
  std::lock_guard guard(_lock);
  const std::string name(command_cls.name);
  if (find_class(name) != nullptr) {
    _logger.warning("Command " + name + " is already registered. Ignoring.");
    return;
  }
  _command_registry.push_back(std::move(command_cls));
  _logger.info("Command " + name + " registered.");
}

const redis_utils::RedisInterface& ChargeboxApi::redis_interface() const {
  if (!_redis_interface) {
    throw ApiException("API not initialized. Call initialize() first.");
  }
  return *_redis_interface;
}

std::vector<std::string> ChargeboxApi::list_api_methods() const {
  std::vector<std::string> names;
  names.reserve(_command_registry.size());
  for (const CommandClass& cls : _command_registry) {
    names.emplace_back(cls.name);
  }
  return names;
}

const CommandClass* ChargeboxApi::find_class(std::string_view name) const {
  for (const CommandClass& cls : _command_registry) {
    if (cls.name == name) {
      return &cls;
    }
  }
  return nullptr;
}

void ChargeboxApi::shutdown() {
  std::lock_guard guard(_lock);
  if (_shutdown_event.is_set()) {
    return;
  }
  _logger.info("Shutting down ChargeboxApi...");
  _shutdown_event.set();
  _executor->shutdown();
  if (_listener_thread) {
    _listener_thread->stop();
    const auto patience = std::chrono::steady_clock::now() + LISTENER_JOIN_PATIENCE;
    while (_listener_thread->is_alive() && std::chrono::steady_clock::now() < patience) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (_listener_thread->is_alive()) {
      _logger.warning("Listener thread did not shut down gracefully");
    }
    _listener_thread->join();  // no thread outlives its owner
  }
}

// ---------------------------------------------------------------- the service end

void ChargeboxApi::_run_command_listener(const std::atomic<bool>& stop) {
  if (!_redis_interface) {
    _logger.error("Cannot start listener: Redis interface not initialized");
    return;
  }
  const redis_utils::RedisInterface& ri = *_redis_interface;
  const std::string& channel = _config.req_channel;
  const auto stopping = [&] { return stop.load() || _shutdown_event.is_set(); };
  std::optional<redis_utils::PubSub> sub;
  bool subscribed = false;
  double pause = 0;  // before the next subscription attempt
  while (!stopping()) {
    if (!subscribed) {
      if (pause > 0) {
        _shutdown_event.wait(span(pause));
        if (stopping()) {
          break;
        }
      }
      try {
        if (sub) {
          sub->reconnect();
        } else {
          sub.emplace(ri.subscribe_to_channel(channel));
        }
        subscribed = true;
        pause = 0;
        _logger.info("Listening for commands on channel: " + channel);
      } catch (const std::exception& e) {
        _logger.exception(std::string("Error subscribing to the command channel: ") + e.what());
        pause = std::clamp(pause * 2, RESUBSCRIBE_FIRST, RESUBSCRIBE_LONGEST);
      }
      continue;
    }
    try {
      std::optional<redis_utils::Message> message = sub->get_message(_config.listener_timeout);
      if (!message || message->type != "message") {
        continue;
      }
      _executor->submit([this, msg = toolbox::convert_str_to_type(std::move(message->data))] {
        _process_incoming_command(msg);
      });
    } catch (const dcf::ConnectionError& e) {
      _logger.warning(std::string("Lost connection of channel ") + channel + ": " + e.what());
      subscribed = false;
      pause = RESUBSCRIBE_FIRST;
    } catch (const std::exception& e) {
      _logger.exception(std::string("Error processing message: ") + e.what());
    }
  }
  if (sub && subscribed) {
    try {
      ri.unsubscribe(*sub, channel);
    } catch (const std::exception&) {
      // the connection goes with the subscription object
    }
  }
  _logger.info("Command listener stopped");
}

std::string ChargeboxApi::response_channel(std::string_view uuid) const {
  std::string channel = _config.res_channel_fmt;
  const std::size_t at = channel.find("{}");
  if (at != std::string::npos) {
    channel.replace(at, 2, uuid);
  }
  return channel;
}

void ChargeboxApi::publish_response(const Json& request, std::string_view uuid, const Json& error,
                                    const Json& data, const Json* refused) const {
  Json record = request;
  Json& response = record["response"];  // replaced where it stands, else appended last
  response = Json::object();
  response["error"] = error;
  response["timestamp"] = platform::clock().monotonic();
  response["data"] = data;
  if (refused != nullptr) {
    response["refused"] = *refused;
  }
  _redis_interface->publish(response_channel(uuid), record);
}

void ChargeboxApi::_process_incoming_command(const Json& msg) {
  if (!msg.is_object()) {
    return;
  }
  const auto cls_name = msg.find("class");
  const auto uuid = msg.find("uuid");
  if (cls_name == msg.end() || !cls_name->is_string() || uuid == msg.end() || !uuid->is_string() ||
      !toolbox::is_canonical_uuid(uuid->get_ref<const std::string&>())) {
    return;
  }
  const CommandClass* cls = find_class(cls_name->get_ref<const std::string&>());
  if (cls == nullptr) {
    return;
  }
  const std::string& id = uuid->get_ref<const std::string&>();
  const auto kwargs = msg.find("kwargs");
  try {
    std::unique_ptr<ApiCommand> command = cls->build(kwargs != msg.end() ? &*kwargs : nullptr);
    publish_response(msg, id, nullptr, command->do_());
  } catch (const config::schema::ValidationError& e) {
    // A refused input crosses with its error map, for the caller to show at its fields.
    try {
      const Json refused = e.error_map();
      publish_response(msg, id, e.what(), nullptr, &refused);
    } catch (...) {
      // nobody left to tell
    }
  } catch (const std::exception& e) {
    try {
      publish_response(msg, id, e.what(), nullptr);
    } catch (...) {
      // nobody left to tell
    }
  }
}

}  // namespace dcf::api
