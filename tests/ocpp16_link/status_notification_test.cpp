// The StatusNotification loop through the real sender to the scripted central system, on the
// Redis pair: the frames as received, the queue while the central system is away and its drain
// on return, and the loop going on across a stop of the persistent server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "ocpp/v16/call.hpp"
#include "ocpp16/handlers/outbound_msg_handler.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/record_failures.hpp"
#include "tests/ocpp16_link/link_fixture.hpp"

namespace dcf::ocpp16::testing {
namespace {

using dcf::testing::ScriptedCentralSystem;
using dcf::testing::wait_until;
using std::chrono::seconds;
using S = ConnectorState;
using Status = std::pair<std::int64_t, std::string>;  // (connector id, status text)

// The payload texts of the StatusNotifications the central system received, in order.
std::vector<std::string> received(const std::vector<Json>& record) {
  std::vector<std::string> payloads;
  for (const Event& in : calls_of(record, "StatusNotification")) {
    const Json frame = toolbox::parse_json(in.line["text"].get<std::string>());
    payloads.push_back(frame[3].dump());
  }
  return payloads;
}

std::string frame_of(const Status& status) {
  // A faulted connector of the recording adapter reports InternalError unless told otherwise.
  const char* code = status.second == "Faulted" ? "InternalError" : "NoError";
  return Json{{"connectorId", status.first}, {"errorCode", code}, {"status", status.second}}.dump();
}

std::vector<std::string> frames_of(const std::vector<Status>& statuses) {
  std::vector<std::string> frames;
  for (const Status& status : statuses) {
    frames.push_back(frame_of(status));
  }
  return frames;
}

class StatusNotificationTest : public LinkTest {
 protected:
  // The link with its sender and the status loop, passes 100 ms apart, connector 1 Available
  // and connector 2 in `second`; true once the central system has received the three statuses.
  bool started(const ScriptedCentralSystem& cs, const std::string& duration, S second) {
    set_keys(cs.url(""), "CP_1");
    put("MinimumStatusDuration", duration);
    ca.set_state(1, S::available);
    ca.set_state(2, second);
    build();
    on_loop([this] {
      cp->core->connector_status_manager->pass_pause = std::chrono::milliseconds(100);
      return true;
    });
    start_link(true);
    start_task("status_notification_loop");
    return cs.wait_for_record([](const auto& r) { return received(r).size() >= 3; }, seconds(20));
  }

  // The StatusNotifications waiting in the queue, in queue order.
  std::vector<Status> queued() const {
    auto msgs = OutboundMsgHandler(dcf::testing::RedisPair::get().persistent_socket()).msgs();
    std::sort(msgs.begin(), msgs.end(), [](const auto& a, const auto& b) {
      return std::stoll(a.first) < std::stoll(b.first);
    });
    std::vector<Status> found;
    for (const auto& [uid, msg] : msgs) {
      if (const auto* request = msg.get<ocpp::v16::call::StatusNotificationPayload>()) {
        found.emplace_back(request->connector_id, request->status.text());
      }
    }
    return found;
  }

  bool waited_passes(int more) {
    const int target = status_passes() + more;
    return wait_until([&] { return status_passes() >= target; }, seconds(20));
  }
};

TEST_F(StatusNotificationTest, EachStableStatusArrivesOnceAsItsFrameWithConnectorZeroAfter) {
  ScriptedCentralSystem cs;
  ASSERT_TRUE(started(cs, "1", S::charging));
  EXPECT_EQ(received(cs.record()),
            frames_of({{1, "Available"}, {2, "Charging"}, {0, "Available"}}));

  ca.set_state(1, S::preparing);
  ASSERT_TRUE(
      cs.wait_for_record([](const auto& r) { return received(r).size() >= 4; }, seconds(20)));
  // Exactly as the central system read it off the wire.
  const std::vector<Event> calls = calls_of(cs.record(), "StatusNotification");
  EXPECT_NE(calls[3].line["text"].get<std::string>().find(
                R"({"connectorId":1,"errorCode":"NoError","status":"Preparing"})"),
            std::string::npos)
      << calls[3].line["text"];
  // Nothing more while nothing changes.
  ASSERT_TRUE(waited_passes(15));
  EXPECT_EQ(received(cs.record()).size(), 4U);
  EXPECT_TRUE(wait_until([&] { return queued().empty(); }));
}

TEST_F(StatusNotificationTest, WhileTheCentralSystemIsAwayOnlyTheNewestWaitsAndLeavesInOrder) {
  ScriptedCentralSystem cs;
  ASSERT_TRUE(started(cs, "0", S::available));
  ASSERT_TRUE(wait_until([&] { return queued().empty(); }));

  cs.refuse(503);
  cs.drop();
  ASSERT_TRUE(wait_until([&] { return !connection_ok(); }, seconds(10)));
  const std::size_t before = received(cs.record()).size();
  ca.set_state(1, S::preparing);
  ASSERT_TRUE(wait_until([&] { return queued() == std::vector<Status>{{1, "Preparing"}}; }));
  // The outlets go out of service: connector 1's newer status replaces its waiting one, and
  // connector 0 follows once they count as sent.
  ca.set_state(1, S::unavailable);
  ca.set_state(2, S::faulted);
  const std::vector<Status> newest = {{1, "Unavailable"}, {2, "Faulted"}, {0, "Unavailable"}};
  ASSERT_TRUE(wait_until([&] { return queued() == newest; }, seconds(10)));
  ASSERT_TRUE(waited_passes(5));
  EXPECT_EQ(queued(), newest);
  EXPECT_EQ(received(cs.record()).size(), before);

  cs.refuse(0);
  ASSERT_TRUE(cs.wait_for_record(
      [&](const auto& r) { return received(r).size() >= before + newest.size(); }, seconds(30)));
  ASSERT_TRUE(wait_until([&] { return queued().empty(); }));
  std::vector<std::string> after = received(cs.record());
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(after, frames_of(newest));
}

TEST_F(StatusNotificationTest, StatusesArriveAgainAfterThePersistentServerWasDown) {
  ScriptedCentralSystem cs;
  ASSERT_TRUE(started(cs, "0", S::available));
  dcf::testing::RedisServer& server = dcf::testing::RedisPair::get().persistent_server();
  server.stop();
  const auto failed = [&] {
    for (const auto& line : status_log.lines()) {
      if (line.level == log::ERROR && line.message.starts_with("status_notification_loop| ")) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(wait_until(failed, seconds(10)));
  server.start();
  ca.set_state(2, S::charging);
  ASSERT_TRUE(cs.wait_for_record(
      [](const auto& r) {
        const std::vector<std::string> frames = received(r);
        return std::find(frames.begin(), frames.end(), frame_of({2, "Charging"})) != frames.end();
      },
      seconds(30)));
}

// A persistent server that refuses writes (a full card) takes no StatusNotification into the
// queue: the registered central system hears the status directly, and the queue takes the next
// ones once the server writes again.
TEST_F(StatusNotificationTest, AStatusTheQueueCannotTakeGoesDirectly) {
  ScriptedCentralSystem cs;
  ASSERT_TRUE(started(cs, "0", S::available));
  ASSERT_TRUE(wait_until([&] { return queued().empty(); }));
  dcf::testing::RedisServer& server = dcf::testing::RedisPair::get().persistent_server();
  struct Refusing {
    dcf::testing::RedisServer& server;
    explicit Refusing(dcf::testing::RedisServer& s) : server(s) {
      server.command({"CONFIG", "SET", "maxmemory", "1"});
    }
    ~Refusing() { server.command({"CONFIG", "SET", "maxmemory", "0"}); }
  };
  // The central system has received `status` `times` times.
  const auto arrived = [&](const Status& status, std::ptrdiff_t times) {
    return cs.wait_for_record(
        [&](const auto& r) {
          const std::vector<std::string> frames = received(r);
          return std::count(frames.begin(), frames.end(), frame_of(status)) >= times;
        },
        seconds(30));
  };
  {
    const Refusing refusing(server);
    ASSERT_NE(server.command({"SET", "write-probe", "1"}).find("OOM"), std::string::npos);
    ca.set_state(1, S::unavailable);
    ASSERT_TRUE(arrived({1, "Unavailable"}, 1));
    EXPECT_TRUE(queued().empty());
  }
  ca.set_state(1, S::available);
  ASSERT_TRUE(arrived({1, "Available"}, 2));
  std::vector<std::string> frames = received(cs.record());
  EXPECT_EQ(std::count(frames.begin(), frames.end(), frame_of({1, "Unavailable"})), 1);
}

// A StatusNotification that is given up has its connector's present status queued again, once:
// one queued again that way and given up too waits for the connector's next change.
TEST_F(StatusNotificationTest, AGivenUpStatusIsQueuedAgainOnce) {
  ScriptedCentralSystem cs;
  ASSERT_TRUE(started(cs, "0", S::available));
  ASSERT_TRUE(on_loop([this] {
    cp->set_response_timeout(1.0);
    return true;
  }));
  const struct {
    const char* name;
    Json answer;  // of every StatusNotification from now on
    S state;      // connector 1's next state
    const char* status;
    bool given_up_twice;
  } cases[] = {
      {"never answered", Json{{"unanswered", true}}, S::unavailable, "Unavailable", true},
      {"unanswered once", Json{{"unanswered", true}, {"times", 1}}, S::available, "Available",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = received(cs.record()).size();
    cs.set_script(Json{{"StatusNotification", c.answer}});
    status_log.clear();
    ca.set_state(1, c.state);
    ASSERT_TRUE(cs.wait_for_record([&](const auto& r) { return received(r).size() >= before + 2; },
                                   seconds(20)));
    ASSERT_TRUE(wait_until([&] { return queued().empty(); }, seconds(10)));
    ASSERT_TRUE(waited_passes(10));
    std::vector<std::string> after = received(cs.record());
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(after, frames_of({{1, c.status}, {1, c.status}}));
    EXPECT_EQ(status_log.contains(log::WARNING,
                                  "status_given_up| the status of connector 1 queued again was "
                                  "given up too: not queued again"),
              c.given_up_twice);
  }
}

// On each new connection the central system hears every connector's present status, changed or
// not, connector 0's first.
TEST_F(StatusNotificationTest, EveryConnectorsStatusGoesAgainOnANewConnection) {
  ScriptedCentralSystem cs;
  ASSERT_TRUE(started(cs, "0", S::charging));
  ASSERT_TRUE(wait_until([&] { return queued().empty(); }));
  const std::size_t before = received(cs.record()).size();
  cs.drop();
  ASSERT_TRUE(cs.wait_for_record([&](const auto& r) { return received(r).size() >= before + 3; },
                                 seconds(30)));
  ASSERT_TRUE(waited_passes(10));
  std::vector<std::string> after = received(cs.record());
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(after, frames_of({{0, "Available"}, {1, "Available"}, {2, "Charging"}}));
  const std::vector<Event> calls = calls_of(cs.record(), "StatusNotification");
  EXPECT_NE(calls.back().conn, calls.front().conn);
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

// A faulted connector's status carries its fault's error code, and NoError once it is well.
TEST_F(StatusNotificationTest, AFaultedConnectorReportsItsFaultsErrorCode) {
  using ocpp::v16::ChargePointErrorCode;
  ScriptedCentralSystem cs;
  ASSERT_TRUE(started(cs, "0", S::available));
  struct Case {
    ConnectorFault fault;
    Json sent;  // the members beside connectorId and status
  };
  const std::vector<Case> cases = {
      {{ChargePointErrorCode::other_error, "EVSEEmergency"},
       {{"errorCode", "OtherError"}, {"vendorErrorCode", "EVSEEmergency"}}},
      {{ChargePointErrorCode::high_temperature, ""}, {{"errorCode", "HighTemperature"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.dump());
    ca.set_fault(1, c.fault);
    for (const S state : {S::faulted, S::available}) {
      const std::size_t before = received(cs.record()).size();
      ca.set_state(1, state);
      ASSERT_TRUE(cs.wait_for_record([&](const auto& r) { return received(r).size() > before; },
                                     seconds(20)));
      Json expected = state == S::faulted ? c.sent : Json{{"errorCode", "NoError"}};
      expected["connectorId"] = 1;
      expected["status"] = state == S::faulted ? "Faulted" : "Available";
      EXPECT_EQ(nlohmann::json::parse(received(cs.record())[before]),
                nlohmann::json::parse(expected.dump()));
    }
  }
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

}  // namespace
}  // namespace dcf::ocpp16::testing
