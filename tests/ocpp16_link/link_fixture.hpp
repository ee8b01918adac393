#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ocpp/messages.hpp"
#include "ocpp16/charge_point.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/loop_thread.hpp"
#include "tests/fixtures/scripted_central_system.hpp"
#include "tests/ocpp16/config_store_fixture.hpp"

namespace dcf::ocpp16::testing {

using toolbox::Json;

// The events of a central system's record, by kind.
struct Event {
  double t;
  int conn;
  std::string event;
  Json line;
};
std::vector<Event> events_of(const std::vector<Json>& record, const std::string& event);
// The Calls the charge point sent, of one action, in order.
std::vector<Event> calls_of(const std::vector<Json>& record, const std::string& action);
// The time at which the central system wrote its call `uid`, and the time at which it read the
// answer to it.
std::optional<double> call_sent_at(const std::vector<Json>& record, const std::string& uid);
std::optional<double> answered_at(const std::vector<Json>& record, const std::string& uid);

// The charge point on a loop of its own, on the Redis pair with the recording adapters, its
// link's coroutines started on demand and cancelled at the end, with the lines of the link's
// loggers captured.
class LinkTest : public ConfigStoreTest {
 public:
  // Registered and open, read on the loop.
  bool connection_ok();

 protected:
  void SetUp() override;
  void TearDown() override;

  // The keys the link reads, written before the charge point is built.
  void set_keys(const std::string& url, const std::string& id,
                const std::string& ping_interval = "0");
  // Builds the charge point on the loop.
  ChargePoint& build(ChargerData data = {"DC-60", "SN-1", "Faxon", "2.4.1", 2});
  // Starts the registration, the connection loop and the listener, and with `sender` the
  // sending of the queued calls and the cleaner.
  void start_link(bool sender = false);
  // Starts one more coroutine of the task list by its name.
  void start_task(const std::string& name);
  // Cancels the started coroutines and waits for their end.
  void stop_link();

  // Runs `read` on the loop (the link's state belongs there).
  template <class F>
  auto on_loop(F read) {
    using T = decltype(read());
    std::promise<T> result;
    boost::asio::post(loop.io(), [&] { result.set_value(read()); });
    return result.get_future().get();
  }

  // Whether some captured line of the manager starts with `prefix`.
  bool manager_logged(const std::string& prefix) const;
  int manager_lines_starting(const std::string& prefix) const;
  // Passes of the status notification loop so far (its line for connector 1 comes once a pass).
  int status_passes() const;

  dcf::testing::LoopThread loop;
  dcf::testing::RecordingChargerAdapter ca{2};
  std::unique_ptr<ChargePoint> cp;
  dcf::testing::LogCapture manager_log{"CentralSystemConnectionManager"};
  dcf::testing::LogCapture broker_log{"CentralSystemMessageBroker"};
  dcf::testing::LogCapture core_log{"OCPP_Core"};
  dcf::testing::LogCapture endpoint_log{"ocpp"};
  dcf::testing::LogCapture status_log{"ConnectorStatusManager"};

 private:
  void _spawn(OcppTask& task);
  std::vector<std::unique_ptr<boost::asio::cancellation_signal>> _signals;
  std::vector<std::future<void>> _tasks;
};

// The "status" of each Call of one action that the central system received, in order.
std::vector<std::string> statuses_of(const std::vector<Json>& record, const std::string& action);

}  // namespace dcf::ocpp16::testing
