#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "log/logger.hpp"
#include "network/mobile/exceptions.hpp"
#include "network/mobile/layer_stop.hpp"
#include "toolbox/json.hpp"
#include "toolbox/retry.hpp"

// The execution of one AT command over the modem's AT serial port. One class per AT command
// says what to send, how to check the answer and how to read it; the base does the exchange:
// port settings, the read until the answer's end, the one exchange at a time of the process,
// the wait for the modem-ready event, the log lines and the error policy.
namespace dcf::network::mobile {

using toolbox::Json;
// The non-empty text lines of an answer, in order, as the modem sent them (its echo included).
using Lines = std::vector<std::string>;

// The options of one send. Absent means not given by the caller (the log line shows only those
// given): the time-out is then 30 s and the modem-ready wait is made.
struct SendOptions {
  std::optional<double> timeout;
  std::optional<bool> skip_dev_init_check;
};

inline constexpr double DEFAULT_SEND_TIMEOUT_S = 30.0;

// Whether a complete line of the answer ends it.
using EndLineTest = bool (*)(std::string_view line);
// A final result code: a line that is "OK" or "ERROR" (blanks around it ignored), or that begins
// with "+CME ERROR:" or "+CMS ERROR:".
bool is_final_result_line(std::string_view line);
// A final error line: the error lines of is_final_result_line.
bool is_final_error_line(std::string_view line);

// The parameters of a command that takes none.
struct NoParams {
  Json kwargs() const { return Json::object(); }
};

class ATBaseCommand {
 public:
  virtual ~ATBaseCommand() = default;
  ATBaseCommand(const ATBaseCommand&) = delete;
  ATBaseCommand& operator=(const ATBaseCommand&) = delete;

  // The AT port of every command of the process; set by the driver each time it finds the port.
  static void set_device(std::string device);
  static std::optional<std::string> device();
  // A port that could not be opened or went away during an exchange (a USB unplug, the modem
  // restarting itself) is marked lost; before the next exchange the recovery installed by its
  // owner (the driver) looks for it again, outside the exchange lock, one thread at a time, and
  // its own commands do not call it again. A recovery that throws fails that exchange; the port
  // stays lost. set_device ends a loss.
  static void set_port_recovery(const void* owner, std::function<void()> recovery);
  static void clear_port_recovery(const void* owner);
  static bool port_lost();
  // The monotonic time the port was found lost; meaningful while port_lost().
  static double port_lost_since();
  static void mark_port_lost(const std::string& reason);
  // The modem-ready event that every command waits for unless it skips the wait; the owner keeps
  // it alive for the life of the process.
  static void set_device_initialized_event(ReadyEvent* event);
  static ReadyEvent* device_initialized_event();

  // Passes when some line is "OK" (blanks around it ignored); otherwise ATCommandException
  // "AT command did not return OK".
  static void _check_ok(const Lines& data);
  // The answer decoded as strict UTF-8 (dcf::ValueError otherwise) and split at every line
  // boundary, empty lines dropped, the others kept as they are.
  static Lines _preprocess_at_output(std::string_view output);

  // The command text, none for a base without one.
  std::optional<std::string_view> command() const { return _command; }

 protected:
  // `end_line` null: the command is sent without reading any answer.
  explicit ATBaseCommand(std::optional<std::string_view> command,
                         EndLineTest end_line = is_final_result_line);

  // One exchange: `data` and one CR written, then the answer read until a complete line that
  // `end_line` accepts, or dcf::TimeoutError "Could not get AT command response in time" once
  // `timeout` seconds passed. Returns the raw answer.
  std::string _send(std::string_view data, const SendOptions& options) const;
  // The exchange itself, on the port at `path`, under the exchange lock.
  std::string exchange_on(const std::string& path, const std::string& line, double timeout) const;

  // The info line before an attempt, with the parameters and options the caller gave.
  void log_call(const Json& kwargs, const SendOptions& options) const;
  void log_response(const std::string& printed) const;
  // From inside a catch block: logs the error with its trace and throws ATCommandException with
  // an empty text, caused by it.
  [[noreturn]] void raise_unexpected() const;
  // The command's policy (one attempt, 0.2 s apart) with the call's overrides; its pauses end at
  // a stop of the layer.
  static toolbox::RetryPolicy execute_policy(const toolbox::RetryOverrides& overrides);

  log::Logger& _logger;

 private:
  std::optional<std::string_view> _command;
  EndLineTest _end_line;
};

// The plain text forms of results in the response line (a text as it is, maps and lists in
// their printed forms).
std::string printed_result(const Json& value);
std::string printed_result(bool value);
std::string printed_result(const std::string& value);
std::string printed_result(const std::optional<std::string>& value);

// A command class: its own parameters, its result and the three steps of an exchange.
template <class Params, class Result>
class ATCommandBase : public ATBaseCommand {
 public:
  // Runs the command under its retry policy (one attempt unless `retry` says otherwise) and
  // returns what _process gives. Every failure reaches the caller as ATCommandException.
  Result execute(const Params& params, const SendOptions& options = {},
                 const toolbox::RetryOverrides& retry = {}) {
    const toolbox::RetryPolicy policy = execute_policy(retry);
    return toolbox::retry(_logger, "execute", policy,
                          [&]() -> Result { return attempt(params, options); });
  }
  Result execute(
      const SendOptions& options = {},
      const toolbox::RetryOverrides& retry = {}) requires std::is_same_v<Params, NoParams> {
    return execute(NoParams{}, options, retry);
  }

  // Sends the command line and returns the raw answer.
  virtual std::string _execute(const Params& params, const SendOptions& options) = 0;
  // The command's result from the answer lines.
  virtual Result _process(const Lines& lines) = 0;
  // Throws ATCommandException when the answer is not acceptable.
  virtual void _validate(const Lines& serial_data) = 0;

 protected:
  using ATBaseCommand::ATBaseCommand;

 private:
  Result attempt(const Params& params, const SendOptions& options) {
    log_call(params.kwargs(), options);
    try {
      const std::string raw = _execute(params, options);
      const Lines lines = _preprocess_at_output(raw);
      _validate(lines);
      if constexpr (std::is_void_v<Result>) {
        _process(lines);
        log_response("None");
      } else {
        Result result = _process(lines);
        log_response(printed_result(result));
        return result;
      }
    } catch (const ATCommandException&) {
      throw;
    } catch (...) {
      raise_unexpected();
    }
  }
};

}  // namespace dcf::network::mobile
