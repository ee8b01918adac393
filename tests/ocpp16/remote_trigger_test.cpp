// The RemoteTrigger profile on a loop of its own with recording sends: which sends a
// TriggerMessage starts, for which connectors, in which order, and no earlier than 1 s later.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ocpp16/ocpp16_profiles/remote_trigger.hpp"
#include "tests/fixtures/connection_pair.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::ocpp16::testing {
namespace {

namespace asio = boost::asio;
using dcf::testing::run_task;
using ocpp::v16::TriggerMessageStatus;
using Clock = std::chrono::steady_clock;
using Send = std::pair<std::string, std::optional<std::int64_t>>;

// The sends registered here only record themselves in sends and times, so a test can compare what
// ran with what was asked. Requests go to rt, which puts its delayed sends on the executor that
// runs the request. Nothing is recorded until that loop runs again after the answer.
class RemoteTriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The six targets as the charge point registers them.
    add("BootNotification", false, std::nullopt);
    // A message without a connector ignores the requested id: Heartbeat asked for connector 5
    // still runs once, with no id.
    add("Heartbeat", false, std::nullopt);
    // The start value is where a request for no connector, or for 0, begins counting. From 0 with
    // two connectors it gives sends for 0, 1 and 2.
    add("StatusNotification", true, 0);
    // Starting at 1 leaves out connector 0, so the same request gives 1 and 2.
    add("MeterValues", true, 1);
    add("DiagnosticsStatusNotification", false, std::nullopt);
    add("FirmwareStatusNotification", false, std::nullopt);
  }

  // Adding a name that is already registered replaces its entry, which lets a test swap in a
  // failing send.
  void add(const std::string& msg, bool connector_required, std::optional<std::int64_t> start,
           bool fail = false) {
    rt->add_trigger_func(
        msg,
        {msg,
         [this, msg, fail](std::optional<std::int64_t> id) -> asio::awaitable<void> {
           // Recorded before the throw below, so a failing send still counts as started. msg and
           // fail live in the closure, not in the coroutine frame, so the registered function has
           // to outlive the run.
           sends.emplace_back(msg, id);
           times.push_back(Clock::now());
           if (fail) {
             throw dcf::RuntimeError("the link is down");
           }
           // Without a co_ keyword the lambda would be a plain function that returns no awaitable.
           co_return;
         }},
        connector_required, start);
  }

  // Answers the request, then runs the loop until every send it scheduled has run.
  TriggerMessageStatus trigger(ocpp::v16::call::TriggerMessagePayload request) {
    sends.clear();
    times.clear();
    // Taken before the request, so the measured gap can only be longer than the real wait and the
    // lower bound holds on a slow machine.
    asked = Clock::now();
    const auto reply = run_task(loop, rt->on_trigger_message(std::move(request)));
    // A stopped io_context returns from run() at once until it is restarted, and the delayed sends
    // would not run.
    loop.restart();
    loop.run();  // returns once no timer is left
    return reply.status.member().value();
  }

  asio::io_context loop;
  std::int64_t n_conns = 2;
  // Held by pointer so that a test can destroy the profile before or after the loop.
  std::unique_ptr<RemoteTrigger> rt = std::make_unique<RemoteTrigger>([this] { return n_conns; });
  std::vector<Send> sends;
  std::vector<Clock::time_point> times;
  Clock::time_point asked;
  dcf::testing::LogCapture cap{"OCPP_RemoteTrigger"};
};

TEST_F(RemoteTriggerTest, SendsByRequest) {
  struct Case {
    std::string msg;
    std::optional<std::int64_t> connector_id;
    TriggerMessageStatus status;
    std::vector<Send> sends;
  };
  using T = TriggerMessageStatus;
  const std::string sn = "StatusNotification";
  const std::string mv = "MeterValues";
  // An unregistered name is not_implemented whatever its connector. The range check applies only
  // to messages that need a connector: with two of them, MeterValues for 3 or -1 is rejected and
  // starts nothing.
  const std::vector<Case> cases = {
      {sn, std::nullopt, T::accepted, {{sn, 0}, {sn, 1}, {sn, 2}}},
      {sn, 0, T::accepted, {{sn, 0}, {sn, 1}, {sn, 2}}},
      {sn, 1, T::accepted, {{sn, 1}}},
      {mv, std::nullopt, T::accepted, {{mv, 1}, {mv, 2}}},
      {mv, 0, T::accepted, {{mv, 1}, {mv, 2}}},
      {mv, 2, T::accepted, {{mv, 2}}},
      {mv, 3, T::rejected, {}},
      {mv, -1, T::rejected, {}},
      {"Heartbeat", 5, T::accepted, {{"Heartbeat", std::nullopt}}},
      {"BootNotification", std::nullopt, T::accepted, {{"BootNotification", std::nullopt}}},
      {"FirmwareStatusNotification",
       1,
       T::accepted,
       {{"FirmwareStatusNotification", std::nullopt}}},
      {"LogStatusNotification", std::nullopt, T::not_implemented, {}},
      {"SignChargePointCertificate", 1, T::not_implemented, {}},
      {"", std::nullopt, T::not_implemented, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg + " " + (c.connector_id ? std::to_string(*c.connector_id) : "none"));
    EXPECT_EQ(trigger({c.msg, c.connector_id}), c.status);
    EXPECT_EQ(sends, c.sends);
    // A refused request leaves times empty, so this loop then checks nothing; the comparison of
    // sends above covers that case.
    for (const Clock::time_point& started : times) {
      EXPECT_GE(started - asked, std::chrono::seconds(TRIGGER_DELAY));
    }
  }
}

TEST_F(RemoteTriggerTest, LogLines) {
  // Connector 5 is beyond the two that exist, so no send is started and the log holds just the
  // request and the answer.
  trigger({"MeterValues", 5});
  EXPECT_EQ(cap.messages(),
            (std::vector<std::string>{"on_trigger_message| msg: MeterValues - connector_id: 5",
                                      "on_trigger_message| return: TriggerMessagePayload(status="
                                      "TriggerMessageStatus.rejected)"}));
  cap.clear();
  trigger({"Heartbeat"});
  EXPECT_EQ(cap.messages().at(0), "on_trigger_message| msg: Heartbeat - connector_id: None");
}

TEST_F(RemoteTriggerTest, LaterRegistrationReplacesTheEntry) {
  // With start 2 and two connectors the new entry gives one send. Had the old one survived, 0 and
  // 1 would appear as well.
  add("StatusNotification", true, 2);
  EXPECT_EQ(rt->triggers().size(), 6u);
  EXPECT_EQ(trigger({"StatusNotification"}), TriggerMessageStatus::accepted);
  EXPECT_EQ(sends, (std::vector<Send>{{"StatusNotification", 2}}));
}

TEST_F(RemoteTriggerTest, FailedSendIsLoggedAndTheLoopGoesOn) {
  add("MeterValues", true, 1, /*fail=*/true);
  EXPECT_EQ(trigger({"MeterValues"}), TriggerMessageStatus::accepted);
  EXPECT_EQ(sends.size(), 2u);  // the second send runs despite the first one's failure
  std::size_t failures = 0;
  for (const auto& line : cap.lines()) {
    if (line.level == log::ERROR &&
        line.message.find("on_trigger_message| triggered MeterValues failed: the link is down") !=
            std::string::npos) {
      ++failures;
    }
  }
  // One failure each for connectors 1 and 2.
  EXPECT_EQ(failures, 2u);
}

TEST_F(RemoteTriggerTest, PendingSendsAreDroppedWithTheProfile) {
  // run_task returns with the answer while the sends still wait for their delay.
  const auto reply = run_task(loop, rt->on_trigger_message({"StatusNotification"}));
  EXPECT_EQ(reply.status, TriggerMessageStatus::accepted);
  rt.reset();
  // Restarted so that a send left behind would really run here and fail the test.
  loop.restart();
  loop.run();
  EXPECT_TRUE(sends.empty());
}

// As the OCPP thread ends: the loop goes first, with the sends still waiting, then the profile.
TEST_F(RemoteTriggerTest, LoopGoneBeforeTheProfile) {
  auto own_loop = std::make_unique<asio::io_context>();
  run_task(*own_loop, rt->on_trigger_message({"StatusNotification"}));
  // Destroys the waiting sends while the profile still exists; its own destruction then comes
  // after the loop it used has gone.
  own_loop.reset();
  rt.reset();
  EXPECT_TRUE(sends.empty());
}

}  // namespace
}  // namespace dcf::ocpp16::testing
