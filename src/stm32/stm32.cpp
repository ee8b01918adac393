#include "src/stm32/stm32.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <new>

#include "config/handler.hpp"
#include "error_reporting/handler.hpp"
#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "platform/fork_guard.hpp"
#include "src/stm32/crc16.hpp"
#include "src/stm32/stmhex.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/spi_lock_manager.hpp"

namespace dcf::morlan::stm32 {
namespace {

using toolbox::Json;

int record_int(const Json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_number_integer()) {
    throw dcf::KeyError(key);
  }
  return found->get<int>();
}

template <typename Byte>
std::string list_text(std::span<const Byte> bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += std::to_string(bytes[i]);
  }
  text += "]";
  return text;
}

// Each link's shared events have names of their own.
std::atomic<int> links_made{0};

}  // namespace

const Command& find_command(std::string_view op_type, std::string_view option) {
  std::span<const Command> table;
  if (op_type == "read") {
    table = commands.read;
  } else if (op_type == "write") {
    table = commands.write;
  } else {
    throw dcf::Error("Invalid op_type: " + std::string(op_type));
  }
  for (const Command& command : table) {
    if (command.name == option) {
      return command;
    }
  }
  throw dcf::KeyError(std::string(option));
}

std::string byte_list_text(std::span<const std::uint8_t> bytes) {
  return list_text(bytes);
}

SpiStm32::SpiStm32() : _logger(dcf::log::LogHandler::instance().get_logger("SpiStm32")) {
  auto& store = dcf::config::ConfigHandler::instance();
  const Json spi_record = store.get_static_config("INTERNAL", "stm32_spi");
  const Json gpio_record = store.get_static_config("INTERNAL", "stm32_gpio");
  _spi_bus = record_int(spi_record, "bus");
  _spi_device = record_int(spi_record, "device");
  _spi_speed = record_int(spi_record, "speed");
  _spi_mode = record_int(spi_record, "mode");
  _cs_gpio = record_int(gpio_record, "cs");
  _int_gpio = record_int(gpio_record, "int");
  _reset_gpio = record_int(gpio_record, "reset");
  _ready_gpio = record_int(gpio_record, "ready");
  // The reset line is high and the chip select inactive before any SPI traffic.
  _configure_pinout();
  spi = platform::open_spi_device(_spi_bus, _spi_device);
  spi->set_max_speed_hz(static_cast<std::uint32_t>(_spi_speed));
  spi->set_mode(static_cast<std::uint8_t>(_spi_mode));
  auto& arena = toolbox::SharedArena::instance();
  _transaction_lock = &arena.new_mutex();
  _precedence_lock = &arena.new_mutex();
  _turns = std::make_unique<LinkTurns>(*_transaction_lock, *_precedence_lock);
  _bus_lock = &toolbox::SpiLockManager::get_lock(_spi_bus);
  const std::string id = std::to_string(links_made.fetch_add(1));
  _firmware_loaded = &arena.event("SpiStm32._firmware_loaded." + id);
  _stop_event = &arena.event("SpiStm32._stop_event." + id);
  static_assert(std::atomic<double>::is_always_lock_free &&
                    std::atomic<bool>::is_always_lock_free &&
                    std::atomic<pid_t>::is_always_lock_free,
                "shared between processes");
  bool created = false;
  void* answers =
      arena.block("SpiStm32._answers." + id, sizeof(Answers), alignof(Answers), &created);
  _answers = created ? new (answers) Answers{} : static_cast<Answers*>(answers);
  _stm32_programmer = std::make_unique<dcf::stm32::Stm32Programmer>(
      dcf::stm32::Stm32Programmer::Options{.logger = _logger,
                                           .bus_lock = *_bus_lock,
                                           .stm_spi = *spi,
                                           .stm_hex_version = std::string(STM_HEX_VERSION),
                                           .stm_hex = STM_HEX,
                                           .get_version_func = [this] { return get_version(); },
                                           .reset_stm_func = [this] { hardware_reset(); },
                                           .sleep_delete_flash = STM_SLEEP_BEFORE_DELETE_FLASH,
                                           .bootloader_wakeup_delay = STM_BOOTLOADER_WAKEUP_DELAY,
                                           .boot_delay = STM_BOOT_DELAY});
  platform::register_fork_guarded(_cache_mutex);
}

SpiStm32::~SpiStm32() {
  platform::forget_fork_guarded(&_cache_mutex);
}

void SpiStm32::_configure_pinout() {
  // Line warnings and the numbering mode have nothing to set here: the seam's lines are
  // Broadcom-numbered and a request of a line in use fails.
  _cs_line = platform::request_output(_cs_gpio, true);
  _reset_line = platform::request_output(_reset_gpio, true);
  _int_line = platform::request_input(_int_gpio, platform::GpioPull::up);
  _ready_line = platform::request_input(_ready_gpio, platform::GpioPull::up);
}

void SpiStm32::load_firmware() {
  // A board that the last stop left in reset is booting now that the link let go of its reset
  // line: its version is read once its firmware runs, not taken for a board without one (which
  // would be flashed again).
  constexpr std::chrono::milliseconds look{20};
  try {
    for (int left = static_cast<int>(STM_READY_AFTER_RESET * 1000 / look.count());
         left > 0 && !poll_ready() && !_stop_event->is_set(); --left) {
      _stop_event->wait(look);
    }
  } catch (const std::exception& e) {
    _logger.warning(std::string("The power stage's ready line cannot be read. ") + e.what());
  }
  try {
    _stm32_programmer->program_firmware();
  } catch (const dcf::stm32::StopProgrammingException&) {
    _logger.warning("Firmware loading was interrupted");
    return;
  } catch (const std::exception& e) {
    // Nobody would learn otherwise that the station cannot charge: the charging processes keep
    // waiting for the check.
    const std::string message =
        fmt::format("STM32 firmware check failed: {} (expected version {}, last version read {})",
                    e.what(), STM_HEX_VERSION, _stm32_programmer->last_version().value_or("None"));
    _logger.error(message);
    try {
      dcf::error_reporting::ErrorHandler().add_error(dcf::error_reporting::ErrorCode::STM32_ALARM,
                                                     message);
    } catch (const std::exception& record_error) {
      _logger.error(std::string("Could not record the fault: ") + record_error.what());
    }
    throw;
  }
  _firmware_loaded->set();
}

void SpiStm32::stop_programming() {
  _stop_event->set();
  _stm32_programmer->stop();
}

void SpiStm32::wait_firmware_loaded() {
  while (!_firmware_loaded->is_set() && !_stop_event->is_set()) {
    _logger.debug("Waiting for STM32 firmware check ...");
    _firmware_loaded->wait(std::chrono::seconds(1));
  }
}

bool SpiStm32::wait_firmware_loaded_for(std::chrono::milliseconds slice) {
  if (_firmware_loaded->is_set() || _stop_event->is_set()) {
    return true;
  }
  _logger.debug("Waiting for STM32 firmware check ...");
  _firmware_loaded->wait(slice);
  return _firmware_loaded->is_set() || _stop_event->is_set();
}

bool SpiStm32::poll_interruption() {
  return !_int_line->read();
}

bool SpiStm32::poll_ready() {
  const bool ready = !_ready_line->read();
  if (ready) {
    int booting = RESET_BOOTING;
    _answers->resetting.compare_exchange_strong(booting, 0, std::memory_order_acq_rel);
  }
  return ready;
}

void SpiStm32::hardware_reset() {
  _answers->resetting.store(RESET_LINE_LOW, std::memory_order_release);
  _reset_line->write(false);
  // A stage held in reset drives no output.
  _end_left_output(platform::clock().monotonic());
  platform::clock().sleep(0.2);
  _reset_line->write(true);
  _clean_cache();
  _answers->owed_current_zero.store(false, std::memory_order_relaxed);
  _answers->owed_voltage_zero.store(false, std::memory_order_relaxed);
  _answers->held_in_reset.store(false, std::memory_order_release);
  _answers->resetting.store(RESET_BOOTING, std::memory_order_release);
}

bool SpiStm32::hold_in_reset() noexcept {
  // Raised first, so that no exchange begins on a board that goes into reset under it.
  const bool already = _answers->held_in_reset.exchange(true, std::memory_order_acq_rel);
  try {
    _reset_line->write(false);
  } catch (...) {
    if (!already) {
      _answers->held_in_reset.store(false, std::memory_order_release);
    }
    try {
      _logger.error("The power stage cannot be held in reset. " + current_error_text());
    } catch (...) {
    }
    return false;
  }
  _end_left_output(platform::clock().monotonic());
  _answers->owed_current_zero.store(false, std::memory_order_relaxed);
  _answers->owed_voltage_zero.store(false, std::memory_order_relaxed);
  try {
    _clean_cache();
  } catch (...) {  // the cache is this process's alone; the board holds nothing of it in reset
  }
  return true;
}

void SpiStm32::_clean_cache() {
  std::lock_guard lock(_cache_mutex);
  _last_sent = LastSent{};
}

SpiStm32::LastSent SpiStm32::last_sent() const {
  std::lock_guard lock(_cache_mutex);
  return _last_sent;
}

bool SpiStm32::set_point(const char* key, const char* unit, double value) {
  const bool voltage = key[0] == 'v';
  const std::string shown = toolbox::format_float(value) + unit;
  _logger.debug(fmt::format("Setting STM32 {} to {}", key, shown));
  if (!std::isfinite(value)) {
    throw dcf::ValueError(fmt::format("Invalid {} set-point: {}", key, shown));
  }
  {
    std::lock_guard lock(_cache_mutex);
    const auto& cached = voltage ? _last_sent.voltage : _last_sent.current;
    if (cached && *cached == value) {
      _logger.debug(fmt::format("STM32 {} already set to {}", key, shown));
      return true;
    }
  }
  // Tenths truncated toward zero; a value far out of range stays out of range.
  const double tenths = std::clamp(std::trunc(value * 10), -1e9, 1e9);
  const auto bytes = _convert_in16_to_bytes(static_cast<long long>(tenths));
  std::atomic<bool>& owed = voltage ? _answers->owed_voltage_zero : _answers->owed_current_zero;
  bool ok = false;
  bool trusted = true;
  try {
    ok = _command("write", key, std::vector<int>{bytes[0], bytes[1]}, &trusted).first;
  } catch (...) {
    if (tenths == 0) {
      owed.store(true, std::memory_order_relaxed);
    }
    throw;
  }
  if (ok) {
    // A reply that may be a leftover tells nothing of what the stage holds: the next set-point
    // of this kind is sent whatever it is.
    std::lock_guard lock(_cache_mutex);
    (voltage ? _last_sent.voltage : _last_sent.current) =
        trusted ? std::optional<double>(value) : std::nullopt;
  } else if (tenths == 0) {
    owed.store(true, std::memory_order_relaxed);
  }
  return ok;
}

bool SpiStm32::set_voltage(double voltage) {
  return set_point("voltage", "V", voltage);
}

bool SpiStm32::set_current(double current) {
  return set_point("current", "A", current);
}

bool SpiStm32::set_state(int t) {
  _logger.debug("Setting STM32 timing to " + std::to_string(t));
  const bool ok = _tx_safe("write", "state", std::vector<int>{t}).first;
  if (t == 35) {
    _clean_cache();
  }
  return ok;
}

std::optional<double> SpiStm32::read_tenths(const char* option, const char* what) {
  _logger.debug(fmt::format("Getting {} from STM32", what));
  const auto [ok, data] = _tx_safe("read", option);
  if (!ok) {
    return std::nullopt;
  }
  return _convert_bytes_to_int16(data) / 10.0;
}

std::optional<double> SpiStm32::get_voltage() {
  return read_tenths("voltage", "voltage");
}

std::optional<double> SpiStm32::get_current() {
  return read_tenths("current", "current");
}

std::optional<int> SpiStm32::get_state() {
  _logger.debug("Getting state from STM32");
  const auto [ok, data] = _tx_safe("read", "state");
  if (!ok) {
    return std::nullopt;
  }
  const int state = data[0];
  _logger.debug("Getting state from STM32 -> " + std::to_string(state));
  return state;
}

std::vector<ParsedAlarm> SpiStm32::get_alarms() {
  _logger.debug("Getting alarms from STM32");
  const auto [ok, data] = _tx_safe("read", "alarms");
  if (!ok) {
    _logger.warning("Could not get alarms from STM32");
    return {};
  }
  return parse_alarms(data);
}

std::optional<std::string> SpiStm32::get_version() {
  _logger.debug("Getting version from STM32");
  const auto [ok, data] = _tx_safe("read", "firmware_version");
  if (!ok) {
    return std::nullopt;
  }
  const std::string version = std::to_string(data[0]) + "." + std::to_string(data[1]);
  _logger.debug("Getting version from STM32 -> " + version);
  return version;
}

bool SpiStm32::set_led(LedColor color, LedPattern pattern, int arg) {
  _logger.info(fmt::format("Setting LED's {} - {} - {}", utils::to_repr(color),
                           utils::to_repr(pattern), arg));
  return _tx_safe("write", "led",
                  std::vector<int>{utils::enum_value(color), utils::enum_value(pattern), arg})
      .first;
}

void SpiStm32::wait_for_state(int t, double timeout) {
  _logger.debug(fmt::format("Waiting for STM32 state {}. timeout={}", t, timeout));
  // The monotonic clock: a change of the system time neither cuts the wait short nor stretches it.
  auto& clock = platform::clock();
  const double start = clock.monotonic();
  std::optional<int> state;
  do {
    state = get_state();
    if (state == t) {
      return;
    }
    clock.sleep(0.01);
  } while (clock.monotonic() - start < timeout);
  throw Stm32Timeout(fmt::format("Timeout waiting for STM32 state change to {}. Still in state {}",
                                 t, state ? std::to_string(*state) : "None"));
}

void SpiStm32::output_left(pid_t pid, double at) {
  _answers->left_ended_at.store(-std::numeric_limits<double>::infinity(),
                                std::memory_order_relaxed);
  _answers->left_at.store(at, std::memory_order_relaxed);
  _answers->left_pid.store(pid, std::memory_order_relaxed);
  _answers->owed_current_zero.store(true, std::memory_order_relaxed);
  _answers->owed_voltage_zero.store(true, std::memory_order_relaxed);
}

std::optional<PowerStage::LeftOutput> SpiStm32::left_output() const {
  const pid_t pid = _answers->left_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    return std::nullopt;
  }
  const double left_at = _answers->left_at.load(std::memory_order_relaxed);
  const double ended_at = _answers->left_ended_at.load(std::memory_order_relaxed);
  return LeftOutput{pid, left_at, ended_at >= left_at ? std::optional(ended_at) : std::nullopt};
}

void SpiStm32::_end_left_output(double at) {
  const double left_at = _answers->left_at.load(std::memory_order_relaxed);
  double ended_at = _answers->left_ended_at.load(std::memory_order_relaxed);
  while (ended_at < left_at &&
         !_answers->left_ended_at.compare_exchange_weak(ended_at, at, std::memory_order_relaxed)) {
  }
}

std::optional<double> SpiStm32::silent_for(double now) const {
  return now - _answers->at.load(std::memory_order_relaxed);
}

std::array<int, 2> SpiStm32::_convert_in16_to_bytes(long long value) {
  return {static_cast<int>(value >> 8), static_cast<int>(value & 0xFF)};
}

int SpiStm32::_convert_bytes_to_int16(std::span<const std::uint8_t> values) {
  return values[0] * 256 + values[1];
}

std::array<std::uint8_t, 2> SpiStm32::_get_crc(std::span<const std::uint8_t> packet) {
  const std::uint16_t crc = crc16xmodem(packet, STM_CRC_START);
  return {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc & 0xFF)};
}

std::array<std::uint8_t, 2> SpiStm32::_get_crc(std::span<const int> packet) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(packet.size());
  for (int element : packet) {
    if (element < 0 || element > 255) {
      throw dcf::OverflowError("bytes must be in range(0, 256)");
    }
    bytes.push_back(static_cast<std::uint8_t>(element));
  }
  return _get_crc(std::span<const std::uint8_t>(bytes));
}

std::vector<std::uint8_t> SpiStm32::_frame(const Command& command, bool write,
                                           const std::optional<std::vector<int>>& value) {
  std::vector<int> packet = {SPI_HEADER[0], SPI_HEADER[1], command.rw_n, command.destination,
                             command.command_id};
  if (write) {
    packet.insert(packet.end(), value->begin(), value->end());
  }
  const auto crc = _get_crc(std::span<const int>(packet));  // refuses elements outside 0..255
  std::vector<std::uint8_t> frame(packet.begin(), packet.end());
  frame.insert(frame.end(), crc.begin(), crc.end());
  return frame;
}

bool SpiStm32::_exchange(const std::vector<std::uint8_t>& frame, std::vector<std::uint8_t>& reply,
                         int attempts, const std::string& frame_text) {
  const bool debug = _logger.is_enabled_for(dcf::log::DEBUG);
  auto& clock = platform::clock();
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (debug) {
      _logger.debug(fmt::format("Sending {}. Attempt {}/{}", frame_text, attempt, attempts));
    }
    {
      std::lock_guard bus(*_bus_lock);
      spi->write(frame);
    }
    clock.sleep(STM_RESPONSE_DELAY);
    {
      std::lock_guard bus(*_bus_lock);
      spi->read(std::span<std::uint8_t>(reply));
    }
    const std::span<const std::uint8_t> body(reply.data(), reply.size() - 2);
    const auto expected = _get_crc(body);
    if (debug) {
      _logger.debug("Received " + list_text(std::span<const std::uint8_t>(reply)));
    }
    const std::span<const std::uint8_t> received(reply.data() + reply.size() - 2, 2);
    if (received[0] != expected[0] || received[1] != expected[1]) {
      _logger.warning("Frame CRC: " + list_text(received) + " does not match calculated CRC: " +
                      list_text(std::span<const std::uint8_t>(expected)));
      clock.sleep(STM_REATTEMPT_DELAY);
      continue;
    }
    _answers->at.store(clock.monotonic(), std::memory_order_relaxed);
    _answers->failing.store(false, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void SpiStm32::_send_owed_zeros(std::string_view settled) {
  for (const char* key : {"current", "voltage"}) {
    const bool voltage = key[0] == 'v';
    std::atomic<bool>& owed = voltage ? _answers->owed_voltage_zero : _answers->owed_current_zero;
    if (settled == key) {
      owed.store(false, std::memory_order_relaxed);
    }
    if (!owed.load(std::memory_order_relaxed)) {
      continue;
    }
    const Command& command = find_command("write", key);
    const std::vector<int> zero = {0, 0};
    const std::vector<std::uint8_t> frame = _frame(command, true, zero);
    std::vector<std::uint8_t> reply(command.length);
    if (_exchange(frame, reply, SPI_SEND_MAX_RETRIES, list_text(std::span(frame))) &&
        reply[2] == 0) {
      owed.store(false, std::memory_order_relaxed);
      if (!voltage) {
        _end_left_output(platform::clock().monotonic());
      }
      {
        std::lock_guard lock(_cache_mutex);
        (voltage ? _last_sent.voltage : _last_sent.current) = 0.0;
      }
      _logger.warning(
          fmt::format("The power stage answers again: its owed {} set-point 0 taken", key));
    } else {
      _logger.error(
          fmt::format("The power stage answers again but not its owed {} set-point 0", key));
    }
  }
}

std::pair<bool, std::vector<std::uint8_t>> SpiStm32::_tx_safe(
    std::string_view op_type, std::string_view option,
    const std::optional<std::vector<int>>& value) {
  return _command(op_type, option, value, nullptr);
}

std::pair<bool, std::vector<std::uint8_t>> SpiStm32::_command(
    std::string_view op_type, std::string_view option, const std::optional<std::vector<int>>& value,
    bool* trusted) {
  const Command& command = find_command(op_type, option);
  const bool debug = _logger.is_enabled_for(dcf::log::DEBUG);
  if (debug) {
    _logger.debug(fmt::format("_tx_safe op_type:{}, option: {}, value:{}", op_type, option,
                              value ? list_text(std::span<const int>(*value)) : "None"));
  }
  const bool write = op_type == "write";
  if (write && !value) {
    throw dcf::TypeError("A write of " + std::string(option) + " needs data");
  }
  if (held_in_reset()) {
    // Nothing answers in reset: no exchange holds the link for a reply that cannot come.
    throw SpiException("The power stage is held in reset.");
  }
  // Nor while it starts after a reset: the link is quiet until the stage says it is ready.
  if (const int resetting = _answers->resetting.load(std::memory_order_acquire);
      resetting == RESET_LINE_LOW || (resetting == RESET_BOOTING && !poll_ready())) {
    throw StageStarting("The power stage is starting after its reset.");
  }
  const std::vector<std::uint8_t> frame = _frame(command, write, value);
  const std::string frame_text = debug ? list_text(std::span<const std::uint8_t>(frame)) : "";
  if (debug) {
    _logger.debug("_tx_safe| sending packet: " + frame_text);
  }

  std::vector<std::uint8_t> reply(command.length);
  // Set-points and states go ahead of reads and LED updates.
  const bool ahead = write && option != "led";
  int attempts = SPI_SEND_MAX_RETRIES;
  {
    struct Turn {
      LinkTurns& turns;
      bool command;
      ~Turn() { turns.give(command); }
    };
    if (!_turns->take(ahead)) {
      // The calling thread is wanted by the process's stop, not behind the exchanges ahead.
      throw SpiException("The exchange with the power stage was broken off by the stop.");
    }
    const Turn turn{*_turns, ahead};
    const bool after_silence = _answers->failing.load(std::memory_order_relaxed);
    attempts = after_silence ? 1 : SPI_SEND_MAX_RETRIES;
    if (_exchange(frame, reply, attempts, frame_text)) {
      const bool acknowledged = reply[2] == 0;
      const bool set_point = write && (option == "current" || option == "voltage");
      std::string_view settled;
      if (trusted != nullptr) {
        *trusted = !after_silence;
      }
      if (set_point && after_silence) {
        // The first reply after a silence may be one the stage had left from before it: the
        // set-point is not known to be taken, and a zero of it is owed.
        const bool zero = (*value)[0] == 0 && (*value)[1] == 0;
        if (zero) {
          (option == "current" ? _answers->owed_current_zero : _answers->owed_voltage_zero)
              .store(true, std::memory_order_relaxed);
        }
      } else if (set_point && acknowledged) {
        // A set-point the stage took holds the newer value of its kind: no zero of it is owed.
        settled = option;
        if (option == "current") {
          _end_left_output(platform::clock().monotonic());
        }
      }
      if (_answers->owed_current_zero.load(std::memory_order_relaxed) ||
          _answers->owed_voltage_zero.load(std::memory_order_relaxed)) {
        _send_owed_zeros(settled);
      }
      return {acknowledged, std::vector<std::uint8_t>(reply.begin() + 6, reply.end() - 2)};
    }
  }
  if (_answers->resetting.load(std::memory_order_acquire) != 0) {
    // The reset began under the exchange: no silence of the stage's own.
    throw StageStarting("The power stage went into its reset during the exchange.");
  }
  _answers->failing.store(true, std::memory_order_relaxed);
  if (attempts == SPI_SEND_MAX_RETRIES) {
    _logger.error(fmt::format("Spi transmission failed after {} attempts", SPI_SEND_MAX_RETRIES));
  } else {
    _logger.error("Spi transmission failed after 1 attempt: no answer since the last failed one");
  }
  throw SpiException("Error in STM32 SPI communications.");
}

}  // namespace dcf::morlan::stm32
