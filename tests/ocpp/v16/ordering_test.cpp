// When handlers, answers and after-hooks run: frames one after another, hooks after the answer
// and beside later frames, cancellation without an answer.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "station_fixture.hpp"
#include "tests/fixtures/log_capture.hpp"

namespace dcf::ocpp::v16::endpoint_test {
namespace {

namespace asio = boost::asio;
using dcf::testing::run_task;
using dcf::testing::run_until;

// Lets the loop run other work first.
asio::awaitable<void> yield_once() {
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// Reset answered after a pause: at least one turn of the loop, and as long as the gate is shut.
class AwaitingStation : public Station {
 public:
  AwaitingStation(asio::any_io_executor loop, std::shared_ptr<Connection> connection)
      : Station(std::move(loop), std::move(connection)) {
    route_map = create_route_map(*this);
  }

  static RouteTable<AwaitingStation> routes() {
    RouteTable<AwaitingStation> table(Station::routes());
    table.on(Action::Reset, &AwaitingStation::on_reset_later);
    return table;
  }

  Gate gate;
  std::vector<std::string> events;

 private:
  asio::awaitable<call_result::ResetPayload> on_reset_later(call::ResetPayload request) {
    const std::string type(request.type.text());
    events.push_back("start " + type);
    co_await yield_once();
    co_await gate.pass();
    events.push_back("end " + type);
    co_return call_result::ResetPayload("Accepted");
  }
};

// After-hooks: Reset's waits at the gate, ChangeConfiguration's fails at once, GetDiagnostics'
// fails in its task.
class HookedStation : public Station {
 public:
  HookedStation(asio::any_io_executor loop, std::shared_ptr<dcf::testing::ConnectionPair::End> end,
                const dcf::testing::ConnectionPair::End& peer)
      : Station(std::move(loop), std::move(end)), _peer(peer) {
    route_map = create_route_map(*this);
  }

  static RouteTable<HookedStation> routes() {
    RouteTable<HookedStation> table(Station::routes());
    table.after(Action::Reset, &HookedStation::after_reset);
    table.after(Action::ChangeConfiguration, &HookedStation::after_change_configuration);
    table.after(Action::GetDiagnostics, &HookedStation::after_get_diagnostics);
    return table;
  }

  Gate gate;
  std::vector<std::string> hooks;  // what each hook saw when it began, and when it ended

 private:
  asio::awaitable<void> after_reset(call::ResetPayload request) {
    std::string seen = "hook " + request.repr() + " after";
    for (const std::string& answer : _peer.pending()) {
      seen += " " + answer;
    }
    hooks.push_back(seen);
    co_await gate.pass();
    hooks.push_back("hook ended");
  }

  void after_change_configuration(const call::ChangeConfigurationPayload&) {
    throw std::runtime_error("hook failed at once");
  }

  asio::awaitable<void> after_get_diagnostics(call::GetDiagnosticsPayload) {
    co_await yield_once();
    throw std::runtime_error("hook failed later");
  }

  const dcf::testing::ConnectionPair::End& _peer;
};

const std::string RESET_HARD = R"([2,"1","Reset",{"type":"Hard"}])";
const std::string RESET_SOFT = R"([2,"2","Reset",{"type":"Soft"}])";
const std::string ACCEPTED_1 = R"([3,"1",{"status":"Accepted"}])";
const std::string ACCEPTED_2 = R"([3,"2",{"status":"Accepted"}])";

TEST_F(StationTest, PlainAndAwaitableHandlersGiveTheSameAnswer) {
  Station plain(loop.get_executor(), pair.station());
  AwaitingStation awaiting(loop.get_executor(), pair.station());
  EXPECT_EQ(route(plain, RESET_HARD), std::vector<std::string>{ACCEPTED_1});
  EXPECT_EQ(route(awaiting, RESET_HARD), std::vector<std::string>{ACCEPTED_1});
  EXPECT_EQ(awaiting.events, (std::vector<std::string>{"start Hard", "end Hard"}));
  // The derived table keeps its base class's handlers.
  EXPECT_EQ(route(awaiting, R"([2,"3","DataTransfer",{"vendorId":"v"}])"),
            std::vector<std::string>{R"([3,"3",{"status":"Accepted"}])"});
}

TEST_F(StationTest, FramesAreHandledOneAfterAnother) {
  AwaitingStation station(loop.get_executor(), pair.station());
  station.gate.set(false);
  std::optional<std::exception_ptr> ended;
  asio::co_spawn(loop, station.start(), [&](std::exception_ptr failure) { ended = failure; });
  run_task(loop, pair.peer()->send(RESET_HARD));
  run_task(loop, pair.peer()->send(RESET_SOFT));

  ASSERT_TRUE(run_until(loop, [&] { return !station.events.empty(); }));
  while (loop.poll() > 0) {
  }
  EXPECT_EQ(station.events, std::vector<std::string>{"start Hard"});
  EXPECT_TRUE(pair.peer()->pending().empty());

  station.gate.set(true);
  ASSERT_TRUE(run_until(loop, [&] { return pair.peer()->pending().size() == 2; }));
  EXPECT_EQ(station.events,
            (std::vector<std::string>{"start Hard", "end Hard", "start Soft", "end Soft"}));
  EXPECT_EQ(pair.peer()->take_pending(), (std::vector<std::string>{ACCEPTED_1, ACCEPTED_2}));

  // The receive loop ends with the failure of its connection.
  pair.peer()->close();
  ASSERT_TRUE(run_until(loop, [&] { return ended.has_value(); }));
  EXPECT_THROW(std::rethrow_exception(*ended), ConnectionClosed);
}

TEST_F(StationTest, AfterHookRunsOnceTheAnswerIsOutBesideLaterFrames) {
  HookedStation station(loop.get_executor(), pair.station(), *pair.peer());
  station.gate.set(false);
  run_task(loop, station.route_message(RESET_HARD));
  ASSERT_TRUE(run_until(loop, [&] { return !station.hooks.empty(); }));
  EXPECT_EQ(station.hooks,
            std::vector<std::string>{"hook ResetPayload(type='Hard') after " + ACCEPTED_1});

  // The next frame is answered while the hook's task still waits.
  run_task(loop, station.route_message(RESET_SOFT));
  ASSERT_TRUE(run_until(loop, [&] { return station.hooks.size() == 2; }));
  EXPECT_EQ(station.hooks[1],
            "hook ResetPayload(type='Soft') after " + ACCEPTED_1 + " " + ACCEPTED_2);
  EXPECT_EQ(pair.peer()->take_pending(), (std::vector<std::string>{ACCEPTED_1, ACCEPTED_2}));

  station.gate.set(true);
  ASSERT_TRUE(run_until(loop, [&] { return station.hooks.size() == 4; }));
  EXPECT_EQ(station.hooks[2], "hook ended");
  EXPECT_EQ(station.hooks[3], "hook ended");
}

TEST_F(StationTest, AfterHookFailureIsLoggedAndChangesNothingElse) {
  HookedStation station(loop.get_executor(), pair.station(), *pair.peer());
  dcf::testing::LogCapture log("ocpp");
  const auto error_lines = [&] {
    std::vector<std::string> errors;
    for (const auto& line : log.lines()) {
      if (line.level == dcf::log::ERROR) {
        errors.push_back(line.message);
      }
    }
    return errors;
  };

  EXPECT_EQ(route(station, R"([2,"1","ChangeConfiguration",{"key":"K","value":"V"}])"),
            std::vector<std::string>{R"([3,"1",{"status":"Accepted"}])"});
  std::vector<std::string> errors = error_lines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with(
      "Error in the after-hook of request '<Call - unique_id=1, action=ChangeConfiguration, "
      "payload={'key': 'K', 'value': 'V'}>'\nstd::runtime_error: hook failed at once"))
      << errors[0];

  log.clear();
  EXPECT_EQ(route(station, R"([2,"2","GetDiagnostics",{"location":"ftp://example.com/"}])"),
            std::vector<std::string>{R"([3,"2",{"fileName":"diag.zip"}])"});
  ASSERT_TRUE(run_until(loop, [&] { return !error_lines().empty(); }));
  errors = error_lines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(
      errors[0].starts_with("Error in the after-hook of request '<Call - unique_id=2, "
                            "action=GetDiagnostics, payload={'location': "
                            "'ftp://example.com/'}>'\nstd::runtime_error: hook failed "
                            "later"))
      << errors[0];

  EXPECT_EQ(route(station, RESET_HARD), std::vector<std::string>{ACCEPTED_1});
}

TEST_F(StationTest, CancelledHandlerGetsNoAnswer) {
  AwaitingStation station(loop.get_executor(), pair.station());
  station.gate.set(false);
  dcf::testing::LogCapture log("ocpp");
  asio::cancellation_signal cancel;
  std::optional<std::exception_ptr> ended;
  asio::co_spawn(loop, station.route_message(RESET_HARD),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr failure) { ended = failure; }));
  ASSERT_TRUE(run_until(loop, [&] { return !station.events.empty(); }));
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(loop, [&] { return ended.has_value(); }));

  ASSERT_TRUE(*ended);
  try {
    std::rethrow_exception(*ended);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(pair.peer()->pending().empty());
  for (const auto& line : log.lines()) {
    EXPECT_LT(line.level, dcf::log::ERROR) << line.message;
  }
  EXPECT_EQ(station.events, std::vector<std::string>{"start Hard"});
}

}  // namespace
}  // namespace dcf::ocpp::v16::endpoint_test
