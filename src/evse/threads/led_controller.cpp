/*
 * Turns the connector's state and its card reads into LED commands, with two threads feeding one
 * sending path. The refresh thread goes from step() through command_of_state() to _set_led(); the
 * tag listener enters at _process_tag_read() and ends in the same _set_led(), which relies on its
 * callers to hold _lock. The word kept there filters out repeats and answers last_led_command()
 * without the lock. A blink that was sent replaces that word, so a later refresh finds a
 * difference and sends the state's command again.
 */
#include "src/evse/threads/led_controller.hpp"

#include "rfid/handler.hpp"
#include "src/evse/store_sockets.hpp"
#include "src/evse/whitebeet/whitebeet_flags.hpp"
#include "src/stm32/stm32.hpp"
#include "src/utils/enums.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse::threads {

namespace {

using morlan::stm32::LedColor;
using morlan::stm32::LedPattern;
using utils::ControlPilotState;
using Command = LedController::LedCommand;

// A command as one word: bit 63 set, colour in bits 40-47, pattern in bits 32-39, the argument's
// 32 bits below. 0 is no command.
constexpr std::uint64_t PRESENT = std::uint64_t{1} << 63;

// PRESENT keeps a command from equalling 0 even when colour, pattern and argument are all 0. The
// argument passes through uint32_t so that a negative one stays in the low word: -1 becomes
// 0xFFFFFFFF there instead of also setting the bits above.
std::uint64_t encode(const Command& c) {
  return PRESENT | (std::uint64_t(utils::enum_value(c.color) & 0xFF) << 40) |
         (std::uint64_t(utils::enum_value(c.pattern) & 0xFF) << 32) |
         std::uint64_t(static_cast<std::uint32_t>(c.arg));
}

Command decode(std::uint64_t word) {
  // The argument gets its sign back: 0xFFFFFFFF in the low word reads as -1. Callers test for the
  // zero word first.
  return {static_cast<LedColor>((word >> 40) & 0xFF), static_cast<LedPattern>((word >> 32) & 0xFF),
          static_cast<int>(static_cast<std::uint32_t>(word))};
}

}  // namespace

LedController::LedController(int conn_id, comm_module::CommModule& whitebeet,
                             morlan::stm32::PowerStage& spi_stm32, Charge& charge,
                             const whitebeet::FirmwareUpdateStatus& firmware_status,
                             toolbox::Event& stop_event)
    : SupervisionThread("LedController", stop_event, _refresh_interval),
      _conn_id(conn_id),
      _wb(whitebeet),
      _spi_stm32(spi_stm32),
      _charge(charge),
      _fw_status(firmware_status),
      _authorization(authorization::Authorization::instance()),
      _locked(config::PtyType::CFG, "BASIC", "locked", conn_id),
      _max_soc(config::PtyType::CFG, "BASIC", "max_soc", conn_id),
      _ri_volatile(store_sockets().volatile_sock),
      _tag_listener(_ri_volatile.subscribe_in_thread(
          rfid::TAG_CHANNEL, [this](const toolbox::Json& msg) { _process_tag_read(msg); })) {
  // Started only in the body, when the members exist: a card read may call back at once and needs
  // the lock and the stage.
  _tag_listener.start();
}

LedController::~LedController() {
  // The refresh thread ends first, while the members step() uses still exist. run() may already
  // have stopped the listener, so that call can come twice.
  stop_and_join();
  stop_tag_listener();
}

void LedController::stop_tag_listener() {
  _tag_listener.stop();
  _tag_listener.join();
}

void LedController::reset_cache() {
  _last_led_command.store(0, std::memory_order_release);
}

std::optional<Command> LedController::last_led_command() const {
  const std::uint64_t word = _last_led_command.load(std::memory_order_acquire);
  return word == 0 ? std::nullopt : std::optional(decode(word));
}

void LedController::run() {
  _log.info("Starting LedController thread");
  SupervisionThread::run();
  _log.info("LedController finished");
  stop_tag_listener();
}

void LedController::step() {
  // A power stage in reset or loading its firmware hears nothing: the cycle waits for it.
  if (!_spi_stm32.poll_ready()) {
    return;
  }
  std::lock_guard hold(_lock);
  _do();
}

void LedController::_do() {
  if (const auto command = command_of_state()) {
    _set_led(command->color, command->pattern, command->arg);
  }
}

std::optional<Command> LedController::command_of_state() {
  // The first match wins: an update hides an emergency, and both hide the pilot state.
  if (_fw_status.in_progress.load()) {
    return Command{LedColor::YELLOW, LedPattern::CHARGE, _fw_status.progress.load()};
  }
  const auto& flags = _wb.flags;
  if (flags.evse_emergency_stop() || flags.ev_emergency_stop()) {
    return Command{LedColor::RED, LedPattern::BLINK, 5};
  }
  const std::optional<ControlPilotState> cp_state = _charge.get_cp_state();
  if (cp_state == ControlPilotState::A) {
    if (static_cast<bool>(_locked)) {
      return Command{LedColor::YELLOW, LedPattern::ON, 0};
    }
    if (_authorization.is_authorized(_conn_id)) {
      return Command{LedColor::WHITE, LedPattern::ON, 0};
    }
    return Command{LedColor::CYAN, LedPattern::ON, 5};
  }
  if (cp_state == ControlPilotState::B) {
    if (static_cast<bool>(_locked)) {
      return Command{LedColor::YELLOW, LedPattern::ON, 0};
    }
    if (!_charge.charge_start() && !_authorization.is_authorized(_conn_id)) {
      return Command{LedColor::CYAN, LedPattern::ON, 5};
    }
    const double max_soc = _max_soc.get<double>();
    // An unknown state of charge counts as 0. With max_soc at 80, a car at 80 shows yellow and one
    // at 79 green.
    const int soc = _charge.soc().value_or(0);
    return Command{soc >= max_soc ? LedColor::YELLOW : LedColor::GREEN, LedPattern::ON, 0};
  }
  if (cp_state == ControlPilotState::C) {
    const double max_soc = _max_soc.get<double>();
    const int soc = _charge.soc().value_or(0);
    // The colour shows here whether a limit is configured, not whether it is reached: max_soc 80
    // gives yellow, 100 gives blue. The state of charge travels as the pattern's argument.
    return Command{max_soc < 100 ? LedColor::YELLOW : LedColor::BLUE, LedPattern::CHARGE, soc};
  }
  return std::nullopt;
}

void LedController::_set_led(LedColor color, LedPattern pattern, int arg) {
  const std::uint64_t command = encode({color, pattern, arg});
  if (_last_led_command.load(std::memory_order_acquire) == command) {
    return;
  }
  try {
    if (_spi_stm32.set_led(color, pattern, arg)) {
      _last_led_command.store(command, std::memory_order_release);
    } else {
      _log.error("LED command refused by STM32");
    }
  } catch (const morlan::stm32::StageStarting& e) {
    _log.debug(e.what());  // told again once the stage is ready
  } catch (const morlan::stm32::SpiException& e) {
    _log.error(e.what());
  } catch (...) {
    _log.exception("Unknown exception. " + current_error_text());
  }
}

void LedController::_process_tag_read(const toolbox::Json& msg) {
  _log.info("Processing tag read. Got message: " + toolbox::py_str(msg));
  if (!msg.is_object() || !msg.contains("local")) {
    _log.warning("Tag read without 'local' entry ignored");
    return;
  }
  // Only a JSON true gives green; false, null or another type gives red.
  const LedColor color = msg["local"] == true ? LedColor::GREEN : LedColor::RED;
  std::lock_guard hold(_lock);
  _set_led(color, LedPattern::BLINK, 1);
  // The blink holds the LEDs; a stop of the process ends the hold.
  _stop_event.wait(_tag_read_duration);
}

}  // namespace dcf::evse::threads
