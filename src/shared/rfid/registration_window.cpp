// RfidHandler: the registration window, in which the next card read gets a given name.
#include <chrono>
#include <string>

#include "platform/clock.hpp"
#include "rfid/card_entry.hpp"
#include "rfid/handler.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::rfid {
namespace {

constexpr double kPass = 0.5;
// How long a handler that finds its window closed still waits for the announcement of the read
// that closed it (the read closes the window before it announces the card).
constexpr double kAnnouncementGrace = 1.0;

bool is_registered_read(const redis_utils::Message& message) {
  if (message.type != "message") {
    return false;
  }
  const Json data = toolbox::convert_str_to_type(message.data);
  if (!data.is_object() || !data.contains("registered")) {
    throw dcf::KeyError("registered");
  }
  return data["registered"] == true;
}

}  // namespace

std::optional<double> RfidHandler::timeout_time() {
  const Json stored = _ri_volatile.hget(_reg_mode_key, "timeout", {.conversion = false});
  if (!stored.is_string()) {
    return std::nullopt;
  }
  try {
    return toolbox::parse_float(stored.get_ref<const std::string&>());
  } catch (const dcf::ValueError&) {
    return std::nullopt;
  }
}

bool RfidHandler::reg_mode_enabled() {
  const std::optional<double> deadline = timeout_time();
  return deadline && platform::clock().monotonic() < *deadline;
}

void RfidHandler::enable_register_mode(const std::string& tag, bool block,
                                       const toolbox::Event* stop) {
  if (tag.empty()) {
    throw dcf::ValueError("Invalid RFID registration name " + toolbox::py_repr_str(tag) +
                          ": the name must not be empty or 'null'");
  }
  // The card read in the window is stored under this name. The window hash holds a closed
  // window's name as "null", which the card rules refuse as any card's name.
  check_card_name(tag);
  // Subscribed before the window is written, so that a card presented at once is seen.
  auto sub = std::make_unique<redis_utils::PubSub>(_ri_volatile.subscribe_to_channel(TAG_CHANNEL));
  bool extended_blocking = false;
  {
    redis_utils::Lock lock = _ri_volatile.lock(std::string(_lock_key));
    redis_utils::LockGuard guard(lock);
    const double now = platform::clock().monotonic();
    const std::optional<double> deadline = timeout_time();
    const double new_deadline = now + _reg_mode_timeout;
    if (!deadline || *deadline == 0 || now > *deadline) {
      Json window = Json::object();
      window["timeout"] = new_deadline;
      window["tag"] = tag;
      _ri_volatile.hset(_reg_mode_key, window);
      if (block) {
        _register_mode_handler(tag, false, *sub, {.caller = stop});
        return;
      }
      auto handler = std::make_unique<redis_utils::ListenerThread>(
          "rfid:reg_mode", [this, tag, sub = std::shared_ptr<redis_utils::PubSub>(std::move(sub))](
                               const std::atomic<bool>& stop) {
            try {
              _register_mode_handler(tag, true, *sub, {.thread = &stop});
            } catch (const std::exception& e) {
              _logger.exception(std::string("Unexpected exception in RFID card registration. ") +
                                e.what());
            }
          });
      handler->start();
      std::lock_guard listeners(_listeners_mutex);
      _listeners.push_back(std::move(handler));
      _listeners_pid = ::getpid();
      _listening = this;
      return;
    }
    _ri_volatile.hset(_reg_mode_key, "timeout", new_deadline);
    _logger.info("Extending RFID registration timeout by " + std::to_string(_reg_mode_timeout) +
                 " sec.");
    extended_blocking = block;
  }
  if (extended_blocking) {
    // The caller waits for the outcome of the window it extended; its opener closes it.
    if (!wait_for_registration(*sub, {.caller = stop})) {
      throw RegistrationTimeout();
    }
  }
}

bool RfidHandler::wait_for_registration(redis_utils::PubSub& sub, RegistrationStop stop) {
  while (!stop.set()) {
    if (std::optional<redis_utils::Message> message = sub.get_message(kPass);
        message && is_registered_read(*message)) {
      return true;
    }
    if (!reg_mode_enabled()) {
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(kAnnouncementGrace));
      while (std::chrono::steady_clock::now() < until && !stop.set()) {
        if (std::optional<redis_utils::Message> message = sub.get_message(0.1);
            message && is_registered_read(*message)) {
          return true;
        }
      }
      return false;
    }
  }
  return false;
}

void RfidHandler::_register_mode_handler(const std::string& tag, bool silent,
                                         redis_utils::PubSub& sub, RegistrationStop stop) {
  _logger.info("Starting RFID card registration with tag name '" + tag +
               "'. Waiting for card read ... ");
  bool registered = false;
  try {
    registered = wait_for_registration(sub, stop);
  } catch (...) {
    _ri_volatile.unsubscribe(sub, TAG_CHANNEL);
    _reset_reg_mode();
    throw;
  }
  _ri_volatile.unsubscribe(sub, TAG_CHANNEL);
  _reset_reg_mode();
  if (!registered && !silent) {
    throw RegistrationTimeout();
  }
  _logger.info("RFID card registration ended");
}

}  // namespace dcf::rfid
