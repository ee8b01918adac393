#include "network/mobile/at_command.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <span>

#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "platform/serial/serial_port.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::network::mobile {
namespace {

// The class-wide state of the layer, made before any thread.
std::mutex g_device_mutex;  // held for every whole exchange on the port
std::mutex g_state_mutex;   // guards g_device and g_ready_event
std::optional<std::string> g_device;
ReadyEvent* g_ready_event = nullptr;
bool g_port_lost = false;  // guarded by g_state_mutex, as the two below
double g_port_lost_since = 0;
const void* g_recovery_owner = nullptr;
std::function<void()> g_recovery;
std::mutex g_recovery_mutex;  // one recovery at a time
thread_local bool t_recovering = false;

// Before an exchange: a lost port is looked for again.
void recover_lost_port() {
  if (t_recovering || !ATBaseCommand::port_lost()) {
    return;
  }
  std::lock_guard one_at_a_time(g_recovery_mutex);
  std::function<void()> recovery;
  {
    std::lock_guard lock(g_state_mutex);
    if (!g_port_lost) {
      return;  // another thread found it meanwhile
    }
    recovery = g_recovery;
  }
  if (!recovery) {
    return;
  }
  struct Flag {
    Flag() { t_recovering = true; }
    ~Flag() { t_recovering = false; }
  } flag;
  recovery();
}

// One pass of the read loop waits at most this long for bytes.
constexpr double READ_PASS_S = 0.25;
constexpr double RETRY_WAIT_S = 0.2;

// The text that the command line of EndOfLine is: a line feed that the modem is meant to get.
constexpr std::string_view BARE_LINE_FEED = "\n";

// A number as the caller gave it: 9 for nine seconds, 0.5 for half a second.
Json number_json(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return static_cast<int64_t>(value);
  }
  return value;
}

std::string number_text(double value) {
  return toolbox::py_repr(number_json(value));
}

std::string quoted(std::optional<std::string_view> command) {
  return command ? toolbox::py_repr_str(*command) : std::string("None");
}

// Outside text never chains commands: a line break or NUL inside the line is refused before
// anything is written.
void check_command_line(std::string_view data) {
  if (data == BARE_LINE_FEED) {
    return;
  }
  if (data.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw ATCommandException("AT command line holds a line break or NUL: " +
                             toolbox::py_repr_str(data));
  }
}

// Whether a complete line of `buffer` from `scanned` on ends the answer; `scanned` moves past
// the complete lines looked at.
bool answer_ended(const std::string& buffer, std::size_t& scanned, EndLineTest end_line) {
  for (;;) {
    const std::size_t end = buffer.find_first_of("\r\n", scanned);
    if (end == std::string::npos) {
      return false;
    }
    const std::string_view line(buffer.data() + scanned, end - scanned);
    scanned = end + 1;
    if (!line.empty() && end_line(line)) {
      return true;
    }
  }
}

std::string_view strip_blanks(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = line.find_last_not_of(" \t");
  return line.substr(first, last - first + 1);
}

void wait_until_ready(double timeout) {
  ReadyEvent* event = ATBaseCommand::device_initialized_event();
  if (event == nullptr) {
    throw dcf::RuntimeError("The modem-ready event is not installed");
  }
  if (!event->wait(timeout)) {
    throw dcf::TimeoutError("The modem was not ready within " + number_text(timeout) + " seconds");
  }
}

}  // namespace

bool is_final_error_line(std::string_view line) {
  const std::string_view text = strip_blanks(line);
  return text == "ERROR" || text.starts_with("+CME ERROR:") || text.starts_with("+CMS ERROR:");
}

bool is_final_result_line(std::string_view line) {
  return strip_blanks(line) == "OK" || is_final_error_line(line);
}

ATBaseCommand::ATBaseCommand(std::optional<std::string_view> command, EndLineTest end_line)
    : _logger(log::LogHandler::instance().get_logger("ATCommand")),
      _command(command),
      _end_line(end_line) {}

void ATBaseCommand::set_device(std::string device) {
  std::lock_guard lock(g_state_mutex);
  g_device = std::move(device);
  g_port_lost = false;
}

void ATBaseCommand::set_port_recovery(const void* owner, std::function<void()> recovery) {
  std::lock_guard lock(g_state_mutex);
  g_recovery_owner = owner;
  g_recovery = std::move(recovery);
}

void ATBaseCommand::clear_port_recovery(const void* owner) {
  std::lock_guard lock(g_state_mutex);
  if (g_recovery_owner == owner) {
    g_recovery_owner = nullptr;
    g_recovery = nullptr;
  }
}

bool ATBaseCommand::port_lost() {
  std::lock_guard lock(g_state_mutex);
  return g_port_lost;
}

double ATBaseCommand::port_lost_since() {
  std::lock_guard lock(g_state_mutex);
  return g_port_lost_since;
}

void ATBaseCommand::mark_port_lost(const std::string& reason) {
  bool first = false;
  {
    std::lock_guard lock(g_state_mutex);
    if (!g_port_lost) {
      g_port_lost = true;
      g_port_lost_since = platform::clock().monotonic();
      first = true;
    }
  }
  if (first) {
    log::LogHandler::instance()
        .get_logger("ATCommand")
        .warning("The AT port is lost (" + reason +
                 "). It is looked for again before the next command");
  }
}

std::optional<std::string> ATBaseCommand::device() {
  std::lock_guard lock(g_state_mutex);
  return g_device;
}

void ATBaseCommand::set_device_initialized_event(ReadyEvent* event) {
  std::lock_guard lock(g_state_mutex);
  g_ready_event = event;
}

ReadyEvent* ATBaseCommand::device_initialized_event() {
  std::lock_guard lock(g_state_mutex);
  return g_ready_event;
}

void ATBaseCommand::_check_ok(const Lines& data) {
  for (const std::string& line : data) {
    if (strip_blanks(line) == "OK") {
      return;
    }
  }
  throw ATCommandException("AT command did not return OK");
}

Lines ATBaseCommand::_preprocess_at_output(std::string_view output) {
  toolbox::check_utf8(output);
  Lines lines;
  for (std::string_view line : toolbox::splitlines(output)) {
    if (!line.empty()) {
      lines.emplace_back(line);
    }
  }
  return lines;
}

std::string ATBaseCommand::_send(std::string_view data, const SendOptions& options) const {
  const double timeout = options.timeout.value_or(DEFAULT_SEND_TIMEOUT_S);
  const bool skip = options.skip_dev_init_check.value_or(false);
  _logger.debug("Send command: " + toolbox::py_repr_str(data) + ", timeout: " +
                number_text(timeout) + ", skip_dev_init_check: " + (skip ? "True" : "False"));
  check_command_line(data);
  const std::string line = std::string(data) + "\r";
  LayerStop::throw_if_requested();
  if (!skip) {
    wait_until_ready(timeout);  // holds no lock
  }
  recover_lost_port();  // holds no lock of the exchange
  std::lock_guard exchange(g_device_mutex);
  LayerStop::throw_if_requested();
  const std::optional<std::string> path = device();
  if (!path) {
    throw dcf::RuntimeError("Port must be configured before it can be used.");
  }
  try {
    return exchange_on(*path, line, timeout);
  } catch (const dcf::OSError& e) {
    mark_port_lost(e.what());
    throw;
  }
}

std::string ATBaseCommand::exchange_on(const std::string& path, const std::string& line,
                                       double timeout) const {
  platform::SerialPort port(path);
  port.discard_input();
  if (_end_line == nullptr) {
    port.write(line);
    try {
      port.drain();
    } catch (const dcf::OSError& e) {
      // A command that reads no answer is done once its line is written. A port that goes while
      // the line drains is that line's own doing: the module restarts at once on "AT+CRESET".
      _logger.debug(std::string("The port went while the line drained: ") + e.what());
    }
    return {};
  }
  port.write_all(line);
  platform::Clock& clock = platform::clock();
  const double deadline = clock.monotonic() + timeout;
  std::string answer;
  std::size_t scanned = 0;
  bool patient = true;  // the first pass, and a pass after bytes came
  for (double left = timeout; left > 0; left = deadline - clock.monotonic()) {
    const bool readable = wait_readable(port.fd(), std::min(left, READ_PASS_S), patient);
    patient = false;
    if (!readable) {
      continue;
    }
    if (port.read_waiting(answer) == 0) {
      throw dcf::OSError(EIO,
                         "device reports readiness to read but returned no data (device "
                         "disconnected?): " +
                             path);
    }
    patient = true;
    if (_logger.is_enabled_for(log::DEBUG)) {
      _logger.debug("Read from serial port: " +
                    toolbox::py_repr_bytes(std::span(
                        reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size())));
    }
    if (answer_ended(answer, scanned, _end_line)) {
      return answer;
    }
  }
  throw dcf::TimeoutError("Could not get AT command response in time");
}

void ATBaseCommand::log_call(const Json& kwargs, const SendOptions& options) const {
  Json named = kwargs;
  if (options.timeout) {
    named["timeout"] = number_json(*options.timeout);
  }
  if (options.skip_dev_init_check) {
    named["skip_dev_init_check"] = *options.skip_dev_init_check;
  }
  _logger.info("AT command(" + quoted(_command) +
               "): args: (), kwargs: " + toolbox::py_repr(named));
}

void ATBaseCommand::log_response(const std::string& printed) const {
  _logger.info("AT command(" + quoted(_command) + ") response: " + printed);
}

void ATBaseCommand::raise_unexpected() const {
  _logger.exception("Unexpected error executing AT command: " + dcf::current_error_text());
  std::throw_with_nested(ATCommandException());
}

toolbox::RetryPolicy ATBaseCommand::execute_policy(const toolbox::RetryOverrides& overrides) {
  const toolbox::RetryPolicy declared{toolbox::stop_after_attempt(1), RETRY_WAIT_S, pause};
  return declared.with(overrides);
}

std::string printed_result(const Json& value) {
  return toolbox::py_str(value);
}

std::string printed_result(bool value) {
  return value ? "True" : "False";
}

std::string printed_result(const std::string& value) {
  return value;
}

std::string printed_result(const std::optional<std::string>& value) {
  return value ? *value : std::string("None");
}

}  // namespace dcf::network::mobile
