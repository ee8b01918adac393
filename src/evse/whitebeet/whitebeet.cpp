/*
 * Builds and stops the driver and carries its request and answer exchanges with the module. The
 * settings come through a reader function, which store_seams binds to one connector and shares
 * with the framing link. _sendReceive matches an answer to its request by request id, and
 * _sendReceiveAck adds the check of the status byte. stop and interrupt set the flag that
 * _sendReceive tests before each attempt.
 */
#include "src/evse/whitebeet/whitebeet.hpp"

#include <fmt/format.h>

#include "config/handler.hpp"
#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "platform/stop_request.hpp"
#include "src/evse/comm_module/warning.hpp"
#include "src/evse/exceptions/exceptions.hpp"
#include "src/evse/whitebeet/enums.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse::whitebeet {
namespace {

toolbox::Json read_from_store(std::string_view section, std::string_view pty) {
  return config::ConfigHandler::instance().get_static_config(section, pty);
}

// Without a reader the store is asked with no connector. A missing block or "reset" key throws
// KeyError out of the constructor, so no driver exists without a reset pin.
int reset_pin(const framing::StaticConfigReader& read) {
  const toolbox::Json gpio = (read ? read : read_from_store)("INTERNAL", "whitebeet_gpio");
  if (!gpio.is_object() || !gpio.contains("reset")) {
    throw dcf::KeyError("reset");
  }
  return gpio["reset"].get<int>();
}

// The driver and its link both read the module's settings of the connector from the store.
Whitebeet::Seams store_seams(std::optional<int> conn_id) {
  // The lambda holds conn_id by value because the reader outlives this call.
  Whitebeet::Seams seams;
  seams.read_static_config = [conn_id](std::string_view section, std::string_view pty) {
    return config::ConfigHandler::instance().get_static_config(section, pty, conn_id);
  };
  seams.framing.read_static_config = seams.read_static_config;
  return seams;
}

// "mod_id: 0x27, sub_id: 0x40, payload: b'\x01'"
std::string request_text(std::uint8_t mod_id, std::uint8_t sub_id,
                         const std::optional<ByteView>& payload) {
  std::string text = fmt::format("mod_id: {:#x}, sub_id: {:#x}, payload: ", mod_id, sub_id);
  if (payload) {
    toolbox::append_py_repr_bytes(text, *payload);
  } else {
    text += "None";
  }
  return text;
}

}  // namespace

Whitebeet::Whitebeet(WhitebeetFlags& flags, std::optional<int> conn_id)
    : Whitebeet(flags, store_seams(conn_id)) {}

Whitebeet::Whitebeet(WhitebeetFlags& flags, Seams seams)
    : CommModule(flags),
      _logger(log::LogHandler::instance().get_logger("Whitebeet")),
      _reset_gpio(reset_pin(seams.read_static_config)),
      framing(std::move(seams.framing)) {}

void Whitebeet::stop() {
  // The flag is set before the link goes down, so an exchange that comes back from its wait finds
  // it set and does not send again.
  _stop_event.store(true, std::memory_order_release);
  framing.shut_down_interface();
}

void Whitebeet::interrupt() {
  _stop_event.store(true, std::memory_order_release);
  framing.interrupt();
}

Frame Whitebeet::_sendReceive(std::uint8_t mod_id, std::uint8_t sub_id,
                              std::optional<ByteView> payload, const ExchangeOptions& options) {
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("_sendReceive " + request_text(mod_id, sub_id, payload));
  }
  int busy_answers = 0;
  while (!_stop_event.load(std::memory_order_acquire) && !platform::stop_request::interrupts()) {
    // Each attempt has its own request id and the filter takes only that one, so a late answer to
    // an earlier attempt is not mistaken for this one's.
    const int req_id = framing.build_and_send_frame(mod_id, sub_id, payload.value_or(ByteView()));
    std::optional<Frame> answer =
        framing.receive_next_frame({.timeout = options.timeout,
                                    .noisy_timeout = options.noisy_timeout,
                                    .filter_mod = {mod_id, 0xFF},
                                    .filter_sub = {sub_id},
                                    .filter_req_id = {req_id}});
    if (!answer) {
      throw dcf::TimeoutError("Frame reception timed out");
    }
    // 0xFF is let through the module filter beside the request's own id for this case; the frame's
    // sub id is the error code shown.
    if (answer->mod_id() == 0xFF) {
      throw comm_module::Warning(fmt::format("Framing protocol error: {:02X}", answer->sub_id()));
    }
    const ByteView data = answer->payload();
    // Only a lone status byte counts as busy; a longer answer that begins with the same value goes
    // back to the caller.
    if (answer->payload_len() == 1 && data.size() == 1 &&
        data[0] == static_cast<std::uint8_t>(WBStatusCode::BUSY)) {
      _logger.warning("Whitebeet busy");
      // The eleventh busy answer throws: one first send and ten re-sends, with ten pauses of 0.05
      // s, 0.5 s in all besides the waits for the answers.
      if (++busy_answers > BUSY_RESENDS) {
        throw comm_module::Warning(fmt::format("Module stayed busy after {} re-sends of {}",
                                               BUSY_RESENDS,
                                               request_text(mod_id, sub_id, payload)));
      }
      platform::stop_request::sleep(BUSY_PAUSE);
      continue;
    }
    return std::move(*answer);
  }
  throw StopEvent("Stop event detected while running _sendReceive " +
                  request_text(mod_id, sub_id, payload));
}

Frame Whitebeet::_sendReceiveAck(std::uint8_t mod_id, std::uint8_t sub_id,
                                 std::optional<ByteView> payload, const ExchangeOptions& options) {
  Frame answer = _sendReceive(mod_id, sub_id, payload, options);
  // An answer without payload has no status byte to read, so it is refused before the access to
  // index 0.
  if (answer.payload_len() == 0 || answer.payload().empty()) {
    throw comm_module::Warning("Module did not accept command with no return code");
  }
  const std::uint8_t code = answer.payload()[0];
  if (code != static_cast<std::uint8_t>(WBStatusCode::ACCEPTED)) {
    // The ids and the code go along as numbers besides the text, so a handler can tell refusals
    // apart without parsing the message.
    throw comm_module::Warning(
        fmt::format(
            "Module did not accept command mod_id: {:#x}, sub_id: {:#x}, return code: {:#x}",
            mod_id, sub_id, code),
        {mod_id, sub_id, code});
  }
  return answer;
}

void Whitebeet::payloadReaderInitialize(ByteView data, std::size_t length) {
  // The bytes are copied into the member first, and the reader is set up on that copy. A further
  // call replaces them, so finish one parse before starting the next; `data` must not be a view of
  // _payload_bytes itself.
  _payload_bytes.assign(data.begin(), data.end());
  _reader.initialize(_payload_bytes, length);
}

}  // namespace dcf::evse::whitebeet
