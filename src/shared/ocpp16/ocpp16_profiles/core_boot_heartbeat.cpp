// The Core profile's introduction and keep-alive: BootNotification straight through the
// endpoint, Heartbeat through the outbound queue, the charger's clock set from both answers, and
// the wait of HeartbeatInterval between heartbeats.
#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "ocpp/cancellation.hpp"
#include "ocpp16/charge_point.hpp"
#include "ocpp16/managers/coroutine_frames.hpp"
#include "ocpp16/managers/loop_pause.hpp"
#include "ocpp16/ocpp16_profiles/core.hpp"
#include "ocpp16/ocpp_constants.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/misc/datetime.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/utf8.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// operation below is made in a statement of its own.

namespace dcf::ocpp16 {

namespace call = ocpp::v16::call;
namespace call_result = ocpp::v16::call_result;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The most characters chargePointSerialNumber may hold (CiString25).
constexpr std::size_t SERIAL_NUMBER_MAX_CHARS = 25;

// The longest slice of _sleep_configured, in milliseconds.
std::atomic<std::int64_t> sleep_slice_ms{10'000};

// The number of characters (code points) of `text`, as the payload schemas count them.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    toolbox::utf8::decode(text, pos);
  }
  return count;
}

// The first `count` characters of `text`.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    toolbox::utf8::decode(text, pos);
  }
  return std::string(text.substr(0, pos));
}

// The seconds a wait of the key lasts: its value when that is a positive number, else the
// default interval (0 would send heartbeats back to back).
double wait_seconds(const toolbox::Json& value) {
  if (value.is_number() && !value.is_boolean() && value.get<double>() > 0) {
    return value.get<double>();
  }
  return DEFAULT_HEARTBEAT_INTERVAL;
}

}  // namespace

std::chrono::duration<double> Core::sleep_slice() {
  return std::chrono::milliseconds(sleep_slice_ms.load());
}

void Core::set_sleep_slice(std::chrono::duration<double> slice) {
  sleep_slice_ms = std::chrono::duration_cast<std::chrono::milliseconds>(slice).count();
}

boost::asio::awaitable<std::optional<call_result::BootNotificationPayload>>
Core::send_boot_notification() {
  _log.info("_send_boot_notification");
  std::optional<std::string> serial_number = _cp.cd.serial_number;
  if (char_count(*serial_number) > SERIAL_NUMBER_MAX_CHARS) {
    _log.warning("_send_boot_notification| the serial number " +
                 toolbox::py_repr_str(*serial_number) +
                 " is longer than 25 characters: its first 25 are sent");
    serial_number = first_chars(*serial_number, SERIAL_NUMBER_MAX_CHARS);
  }
  call::BootNotificationPayload request({.charge_point_model = _cp.cd.model,
                                         .charge_point_vendor = _cp.cd.vendor,
                                         .charge_point_serial_number = serial_number,
                                         .firmware_version = _cp.cd.version()});
  std::optional<call_result::BootNotificationPayload> answer;
  try {
    auto calling = _cp.call(request);
    answer = co_await std::move(calling);
    if (!answer) {
      throw dcf::ValueError("the central system answered with a CallError");
    }
    _log.info("_send_boot_notification| response: " + answer->repr());
  } catch (const dcf::TimeoutError&) {
    _log.error("Request " + request.repr() + " timed out");
    co_return std::nullopt;
  } catch (const std::exception& e) {
    if (ocpp::is_cancellation(std::current_exception())) {
      throw;
    }
    _log.exception(std::string("_send_boot_notification| Exception: ") + e.what());
    co_return std::nullopt;
  }
  // The answer counts whether or not the clock can follow it: a station whose clock cannot be
  // set must still register.
  try {
    _set_time_from(answer->current_time);
  } catch (const std::exception& e) {
    _log.exception(std::string("_send_boot_notification| the clock was not set: ") + e.what());
  }
  co_return answer;
}

void Core::_set_time_from(const std::string& current_time) {
  _cp.ca.set_time(toolbox::safe_str_to_utc(current_time));
}

boost::asio::awaitable<void> Core::heartbeat_loop() {
  for (;;) {
    bool waited = false;
    try {
      auto waiting = _sleep_configured("HeartbeatInterval");
      co_await std::move(waiting);
      waited = true;
      auto sending = send_heartbeat();
      co_await std::move(sending);
    } catch (const std::exception& e) {
      if (ocpp::is_cancellation(std::current_exception())) {
        throw;
      }
      _log.exception(std::string("heartbeat_loop| Exception: ") + e.what());
    }
    if (!waited) {
      // The key could not be read: the next wait would fail at once as well.
      auto pausing = pause_for(sleep_slice());
      co_await std::move(pausing);
    }
  }
}

boost::asio::awaitable<void> Core::send_triggered_heartbeat() {
  if (_cp.message_broker->sends_triggered_directly()) {
    auto sending = _cp.message_broker->send_triggered_directly(call::HeartbeatPayload());
    co_await std::move(sending);
    co_return;
  }
  auto sending = send_heartbeat();
  co_await std::move(sending);
}

boost::asio::awaitable<void> Core::send_heartbeat() {
  auto calling = _cp.message_broker->process_call(call::HeartbeatPayload());
  const std::optional<CMSResult> result = co_await std::move(calling);
  if (!result || !result->response) {
    co_return;
  }
  if (const auto* answer = std::get_if<call_result::HeartbeatPayload>(&*result->response)) {
    _set_time_from(answer->current_time);
  }
}

boost::asio::awaitable<void> Core::_sleep_configured(std::string pty) {
  const toolbox::Json config_seconds = _cp.ocpp_ch->get_ocpp_configuration(pty);
  const SteadyClock::time_point sleep_end =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double>(wait_seconds(config_seconds)));
  for (SteadyClock::time_point now = SteadyClock::now(); now < sleep_end;
       now = SteadyClock::now()) {
    if (_cp.ocpp_ch->get_ocpp_configuration(pty) != config_seconds) {
      co_return;
    }
    const std::chrono::duration<double> slice =
        std::min<std::chrono::duration<double>>(sleep_end - now, sleep_slice());
    auto pausing = pause_for(slice);
    co_await std::move(pausing);
  }
}

}  // namespace dcf::ocpp16
