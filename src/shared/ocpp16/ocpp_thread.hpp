#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/handler.hpp"
#include "ocpp16/adapters/ocpp_adapter.hpp"
#include "ocpp16/charge_point.hpp"
#include "ocpp16/ocpp_loop.hpp"
#include "toolbox/stop_event_thread.hpp"

namespace dcf::ocpp16 {

// What the OCPP thread builds the charge point from; each may be missing.
struct OcppThreadOptions {
  std::optional<std::string> redis_persistent_sock;
  ChargerAdapter* charger_adapter = nullptr;    // outlives the thread
  MeasurerAdapter* measurer_adapter = nullptr;  // outlives the thread
  std::optional<ChargerData> charger_data;
};

// The entry of the OCPP client: a thread of the supervisor with an event loop of its own, on
// which it builds the charge point, hands it to the gateway and runs the charge point's
// long-lived coroutines together with those a derived class added to _tasks before the start.
// It runs only when BASIC "ocpp" is 1 (or true) as it starts. stop() from any thread cancels the
// coroutines; a stop before the loop exists is remembered and ends the thread as soon as it runs.
// The first coroutine that fails ends the whole client. Everything the client built (and every
// thread it started) is taken down before the thread ends.
class OcppThread : public toolbox::StopEventThread {
 public:
  using Options = OcppThreadOptions;

  // `class_name` names the logger and the lines: the concrete class's name.
  explicit OcppThread(Options options = {}, std::string class_name = "OcppThread");
  ~OcppThread() override;

  // The longest the client takes at a stop to close the transactions whose charges ended and
  // to have their StopTransactions answered, before it cancels its coroutines: the charges'
  // processes may take most of it to end a charge whose power stage answers late.
  static constexpr std::chrono::milliseconds WIND_DOWN{1600};
  // The longest the closing handshake with the central system takes after that (on the
  // station's own link it takes milliseconds): both inside the program's stop bound of 2 s.
  static constexpr std::chrono::milliseconds CLOSING{300};
  static_assert(WIND_DOWN + CLOSING < std::chrono::seconds(2));

  // Closes the transactions of the charges that end (Core::close_transactions_at_exit, at most
  // WIND_DOWN) and then the connection to the central system (going away, at most CLOSING), then
  // cancels every coroutine of the thread; does not wait for the thread to end.
  void stop();

  const std::optional<std::string> redis_persistent_sock;
  ChargerAdapter* const charger_adapter;
  MeasurerAdapter* const measurer_adapter;
  const std::optional<ChargerData> charger_data;

 protected:
  // Runs the client; an error that ends it goes to the standard error stream and the log.
  void run() override;
  boost::asio::awaitable<void> _run_tasks();

  config::ConfigHandler& _ch;
  // The derived class's coroutines, appended before the start; run after the charge point's.
  std::vector<OcppTask> _tasks;
  OCPPAdapter& _ocpp_adapter;

 private:
  // The gate, the loop and the client; an error ends it (without the end line).
  void _run_client();
  // On the loop: emits the cancellation of every running task, in list order.
  void _cancel_running();
  // Hands the cancellation to the loop when there is one.
  void _post_cancellation();
  // On the loop: the charge point's last closing of transactions and of its connection, then
  // the cancellation; once.
  void _wind_down();
  boost::asio::awaitable<void> _leave();

  std::shared_ptr<OcppLoop> _loop;  // guarded by _loop_mutex; set while the loop exists
  std::mutex _loop_mutex;
  // The loop thread's own: the cancellation of each running task, in list order.
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> _running;
  std::unique_ptr<ChargePoint> _charge_point;  // the loop thread's own
  bool _winding_down = false;                  // the loop thread's own
};

}  // namespace dcf::ocpp16
