/*
 * Runs a real charge point on its own loop for a test and turns a central system's record into
 * values the test can assert. A test stores its keys, builds the charge point and then starts
 * chosen coroutines, in that order, because the tasks come from the built object. _spawn gives
 * each coroutine a cancellation signal and a future, and stop_link uses both to end it before the
 * charge point is destroyed. The free functions read the frames in a record as JSON arrays, [2,
 * uid, action, payload] for a Call and [3, uid, payload] for its result.
 */
#include "tests/ocpp16_link/link_fixture.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <cstdio>

#include "ocpp16/managers/central_system_connection_manager.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16::testing {

namespace asio = boost::asio;

// A matching line must carry "t" and "conn"; lines without an "event" count as "" and are passed
// over for a named event.
std::vector<Event> events_of(const std::vector<Json>& record, const std::string& event) {
  std::vector<Event> found;
  for (const Json& line : record) {
    if (line.value("event", "") == event) {
      found.push_back({line["t"].get<double>(), line["conn"].get<int>(), event, line});
    }
  }
  return found;
}

std::vector<Event> calls_of(const std::vector<Json>& record, const std::string& action) {
  std::vector<Event> found;
  for (const Event& in : events_of(record, "in")) {
    const std::optional<Json> frame = toolbox::try_parse_json(in.line.value("text", ""));
    // Text that is not JSON, answers and Calls of another length are skipped, so a caller can
    // index the payload at [3] without checking again.
    if (frame && frame->is_array() && frame->size() == 4 && (*frame)[0] == 2 &&
        (*frame)[2] == action) {
      found.push_back(in);
    }
  }
  return found;
}

namespace {

// The time of the first frame of `event` whose kind is `kind` and unique id `uid`.
std::optional<double> frame_at(const std::vector<Json>& record, const std::string& event, int kind,
                               const std::string& uid) {
  for (const Event& e : events_of(record, event)) {
    const std::optional<Json> frame = toolbox::try_parse_json(e.line.value("text", ""));
    if (frame && frame->is_array() && frame->size() >= 2 && (*frame)[0] == kind &&
        (*frame)[1] == uid) {
      return e.t;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> call_sent_at(const std::vector<Json>& record, const std::string& uid) {
  return frame_at(record, "out", 2, uid);
}

std::optional<double> answered_at(const std::vector<Json>& record, const std::string& uid) {
  // Kind 3 is a result. A call answered with an error frame, kind 4, gives nullopt here.
  return frame_at(record, "in", 3, uid);
}

void LinkTest::SetUp() {
  ConfigStoreTest::SetUp();
  ocpp::set_schema_root(DCF_OCPP_SCHEMA_ROOT);
  // The CA file is set on the class, not on an object, so it is put back to the default for each
  // test.
  CentralSystemConnectionManager::set_ca_file(
      std::string(CentralSystemConnectionManager::DEFAULT_CA_FILE));
}

void LinkTest::TearDown() {
  if (HasFailure()) {
    for (const dcf::testing::LogCapture* capture :
         {&manager_log, &broker_log, &core_log, &endpoint_log}) {
      int shown = 0;
      for (const auto& line : capture->lines()) {
        // The count rises before it is compared, so a capture prints at most 39 lines above DEBUG.
        if (line.level > log::DEBUG && ++shown < 40) {
          std::fprintf(stderr, "  log %d: %s\n", line.level, line.message.substr(0, 400).c_str());
        }
      }
    }
  }
  // The coroutines were made by cp, so they have to end before it is destroyed.
  stop_link();
  if (cp) {
    std::unique_ptr<ChargePoint> taken = std::move(cp);
    // Destroyed on the loop, where it was built. The lambda returns a value because on_loop hands
    // its result to promise::set_value.
    on_loop([&taken] {
      taken.reset();
      return true;
    });
  }
}

void LinkTest::set_keys(const std::string& url, const std::string& id,
                        const std::string& ping_interval) {
  started();
  put("URL", url);
  put("ID", id);
  put("WebSocketPingInterval", ping_interval);
}

ChargePoint& LinkTest::build(ChargerData data) {
  const std::string sock = dcf::testing::RedisPair::get().persistent_socket();
  cp = on_loop(
      [&] { return std::make_unique<ChargePoint>(loop.io().get_executor(), sock, ca, _ma, data); });
  return *cp;
}

// Without `sender` nothing started here sends the queued calls, so a test can look at them in the
// queue.
void LinkTest::start_link(bool sender) {
  for (OcppTask& task : cp->get_async_ocpp_tasks()) {
    const bool link = task.name == "handle_boot_notification" ||
                      task.name == "csms_connection_manager" || task.name == "listener_loop";
    const bool sending =
        task.name == "outbound_message_loop" || task.name == "clean_timed_out_calls";
    if (link || (sender && sending)) {
      _spawn(task);
    }
  }
}

void LinkTest::start_task(const std::string& name) {
  for (OcppTask& task : cp->get_async_ocpp_tasks()) {
    if (task.name == name) {
      _spawn(task);
    }
  }
}

void LinkTest::_spawn(OcppTask& task) {
  auto signal = std::make_unique<asio::cancellation_signal>();
  _tasks.push_back(asio::co_spawn(loop.io(), task.make(),
                                  asio::bind_cancellation_slot(signal->slot(), asio::use_future)));
  // The coroutine's slot refers to its signal. Held by pointer, the signal keeps its address when
  // the vector grows.
  _signals.push_back(std::move(signal));
}

void LinkTest::stop_link() {
  // Nothing started, or already stopped: a test may call this itself before TearDown does.
  if (_signals.empty()) {
    return;
  }
  on_loop([this] {
    for (auto& signal : _signals) {
      // Emitted on the loop because a cancellation signal must not be used while the coroutine
      // runs on another thread. co_spawn reacts to terminal cancellation by default.
      signal->emit(asio::cancellation_type::terminal);
    }
    return true;
  });
  for (std::future<void>& task : _tasks) {
    ASSERT_EQ(task.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  // Cleared after the futures are ready, since a running coroutine still needs its signal.
  _tasks.clear();
  _signals.clear();
}

bool LinkTest::connection_ok() {
  return on_loop([this] { return cp->connection_manager->connection_ok(); }) == true;
}

bool LinkTest::manager_logged(const std::string& prefix) const {
  return manager_lines_starting(prefix) > 0;
}

int LinkTest::manager_lines_starting(const std::string& prefix) const {
  int count = 0;
  for (const std::string& message : manager_log.messages()) {
    count += message.starts_with(prefix) ? 1 : 0;
  }
  return count;
}

int LinkTest::status_passes() const {
  int count = 0;
  for (const std::string& line : status_log.messages()) {
    count += line.starts_with("status_notification_loop| ") &&
                     line.find(" - current_status: ") != std::string::npos
                 ? 1
                 : 0;
  }
  return count;
}

std::vector<std::string> statuses_of(const std::vector<Json>& record, const std::string& action) {
  std::vector<std::string> found;
  for (const Event& in : calls_of(record, action)) {
    // calls_of has checked for four elements, so [3] is the payload; its "status" must be a string
    // or the conversion throws.
    found.push_back(toolbox::parse_json(in.line["text"].get<std::string>())[3]["status"]);
  }
  return found;
}

}  // namespace dcf::ocpp16::testing
