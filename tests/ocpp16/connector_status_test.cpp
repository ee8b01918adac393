// The connector status manager of the real charge point: the mapping of charger states to OCPP
// statuses with the recording adapters and the real transactions cache, and the passes of the
// StatusNotification loop writing to the real outbound queue, on the Redis pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config_store_fixture.hpp"
#include "ocpp/cancellation.hpp"
#include "ocpp/v16/call.hpp"
#include "ocpp16/charge_point.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/connection_pair.hpp"
#include "tests/fixtures/log_capture.hpp"

namespace dcf::ocpp16::testing {
namespace {

namespace asio = boost::asio;
using dcf::testing::run_task;
using dcf::testing::run_until;
using ocpp::v16::ChargePointStatus;
using S = ConnectorState;
using Queued = std::pair<std::int64_t, std::string>;

class ConnectorStatusTest : public ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    cp = make_charge_point(loop.get_executor(), ca);
  }
  void TearDown() override { cp.reset(); }

  ConnectorStatusManager& csm() { return *cp->core->connector_status_manager; }

  // One pass, `seconds` after the one before.
  void pass(double seconds = 2, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    clock.advance(seconds);
    run_task(loop, csm()._notification_pass(state), patience);
  }

  // The StatusNotifications waiting in the queue, as (connector id, status), in queue order.
  std::vector<Queued> queued() {
    std::vector<Queued> found;
    auto msgs = OutboundMsgHandler(cp->rdis_sock).msgs();
    std::sort(msgs.begin(), msgs.end(), [](const auto& a, const auto& b) {
      return std::stoll(a.first) < std::stoll(b.first);
    });
    for (const auto& [uid, msg] : msgs) {
      if (const auto* request = msg.get<ocpp::v16::call::StatusNotificationPayload>()) {
        EXPECT_EQ(msg.connector_id, request->connector_id);
        EXPECT_FALSE(msg.store_response);
        EXPECT_EQ(request->to_field_dict(), toolbox::Json({{"connector_id", request->connector_id},
                                                           {"error_code", "NoError"},
                                                           {"status", request->status.text()},
                                                           {"timestamp", nullptr},
                                                           {"info", nullptr},
                                                           {"vendor_id", nullptr},
                                                           {"vendor_error_code", nullptr}}));
        found.emplace_back(request->connector_id, request->status.text());
      }
    }
    return found;
  }
  // A transaction cached on connector 1, or none.
  void cache_transaction_on_1(bool cached) {
    if (cached) {
      cp->tc->add_transaction(1, 7, "TAG-1", false);
    } else if (cp->tc->has_active_transaction(1)) {
      cp->tc->remove_transaction(1);
    }
  }
  // Empties the queue, as a sender would.
  void deliver() {
    OutboundMsgHandler queue(cp->rdis_sock);
    for (const std::string& uid : queue.uids()) {
      queue.delete_(uid);
    }
  }

  platform::ManualClock clock;
  platform::ScopedClock scoped_clock{clock};
  asio::io_context loop;
  dcf::testing::RecordingChargerAdapter ca{2};
  std::unique_ptr<ChargePoint> cp;
  ConnectorStatusManager::LoopState state;
  dcf::testing::LogCapture cap{"ConnectorStatusManager"};
};

TEST_F(ConnectorStatusTest, MappingTable) {
  struct Case {
    S state;
    std::optional<ChargePointStatus> last;
    bool transaction;
    IntegerMap offered;
    std::optional<ChargePointStatus> expected;
    std::string line;  // at debug, or at error for the fallback
  };
  using P = ChargePointStatus;
  const std::string on1 = "get_connector_status| connector: 1 returning ";
  const std::vector<Case> cases = {
      {S::available, std::nullopt, false, {}, P::available, on1 + "default: Available"},
      {S::preparing, std::nullopt, false, {}, P::preparing, on1 + "default: Preparing"},
      {S::charging, std::nullopt, true, {}, P::charging, on1 + "default: Charging"},
      {S::finishing, std::nullopt, false, {}, P::finishing, on1 + "default: Finishing"},
      {S::unavailable, std::nullopt, false, {}, P::unavailable, on1 + "default: Unavailable"},
      {S::reserved, std::nullopt, false, {}, P::reserved, on1 + "default: Reserved"},
      {S::faulted, std::nullopt, false, {}, P::faulted, on1 + "default: Faulted"},
      {S::unknown, std::nullopt, false, {}, std::nullopt, ""},
      // A car without a transaction: Preparing after nothing, Available or Preparing.
      {S::connected, std::nullopt, false, {}, P::preparing, on1 + "Preparing"},
      {S::connected, P::available, false, {}, P::preparing, on1 + "Preparing"},
      {S::connected, P::preparing, false, {}, P::preparing, on1 + "Preparing"},
      {S::connected, P::charging, false, {}, P::finishing, on1 + "Finishing"},
      {S::connected, P::suspended_ev, false, {}, P::finishing, on1 + "Finishing"},
      {S::connected, P::suspended_evse, false, {}, P::finishing, on1 + "Finishing"},
      {S::connected, P::finishing, false, {}, P::finishing, on1 + "Finishing"},
      {S::connected, P::reserved, false, {}, P::finishing, on1 + "Finishing"},
      {S::connected, P::unavailable, false, {}, P::finishing, on1 + "Finishing"},
      {S::connected, P::faulted, false, {}, P::finishing, on1 + "Finishing"},
      // With a transaction: the offered power, summed over its locations.
      {S::connected, P::charging, true, {}, P::suspended_evse, on1 + "SuspendedEVSE"},
      {S::connected,
       P::charging,
       true,
       {{Location::outlet, 0}},
       P::suspended_evse,
       on1 + "SuspendedEVSE"},
      {S::connected,
       P::charging,
       true,
       {{Location::outlet, 11000}},
       P::suspended_ev,
       on1 + "SuspendedEV"},
      {S::connected,
       P::charging,
       true,
       {{Location::outlet, 500}, {Location::inlet, -500}},
       P::suspended_evse,
       on1 + "SuspendedEVSE"},
      // A state that is no status.
      {static_cast<S>(77),
       std::nullopt,
       false,
       {},
       P::unavailable,
       "get_connector_status| returning default(except): Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.state)) + " " + c.line);
    cap.clear();
    ca.set_state(1, c.state);
    cache_transaction_on_1(c.transaction);
    _ma.set_readings(Measurand::power_offered, 1, c.offered);
    const std::size_t states_asked = ca.calls_of("get_connector_status").size();
    const std::size_t power_asked = _ma.calls_of("get_power_offered").size();
    EXPECT_EQ(csm().get_connector_status(1, c.last), c.expected);
    // Each outside service is asked at most once.
    EXPECT_EQ(ca.calls_of("get_connector_status").size(), states_asked + 1);
    EXPECT_LE(_ma.calls_of("get_power_offered").size(), power_asked + 1);
    if (c.line.empty()) {
      EXPECT_TRUE(cap.lines().empty());
    } else {
      ASSERT_EQ(cap.lines().size(), 1U);
      EXPECT_EQ(cap.lines()[0].message, c.line);
      EXPECT_EQ(cap.lines()[0].level,
                c.expected == P::unavailable && c.line.find("except") != std::string::npos
                    ? log::ERROR
                    : log::DEBUG);
    }
  }
}

// Connector 1 reserved: the five available states report Reserved before any other test (no
// transaction read, no power asked); the others report as they are. Connector 2 is not reserved.
TEST_F(ConnectorStatusTest, ReservedRows) {
  using P = ChargePointStatus;
  struct Case {
    S state;
    bool transaction;
    std::optional<P> expected;
    std::string line;
  };
  const std::string on1 = "get_connector_status| connector: 1 returning ";
  const std::vector<Case> cases = {
      {S::available, false, P::reserved, on1 + "Reserved"},
      {S::connected, false, P::reserved, on1 + "Reserved"},
      {S::connected, true, P::reserved, on1 + "Reserved"},
      {S::preparing, false, P::reserved, on1 + "Reserved"},
      {S::charging, true, P::reserved, on1 + "Reserved"},
      {S::finishing, false, P::reserved, on1 + "Reserved"},
      {S::unavailable, false, P::unavailable, on1 + "default: Unavailable"},
      {S::faulted, false, P::faulted, on1 + "default: Faulted"},
      {S::reserved, false, P::reserved, on1 + "default: Reserved"},
      {S::unknown, false, std::nullopt, ""},
  };
  cp->reservation->store().add_reservation({1, "2099-01-01T00:00:00Z", "T", 3, std::nullopt});
  _ma.set_readings(Measurand::power_offered, 1, IntegerMap{{Location::outlet, 0}});
  for (const Case& c : cases) {
    SCOPED_TRACE(ocpp::v16::to_string(c.state) + (c.transaction ? " with a transaction" : ""));
    cap.clear();
    ca.set_state(1, c.state);
    cache_transaction_on_1(c.transaction);
    const std::size_t power_asked = _ma.calls_of("get_power_offered").size();
    EXPECT_EQ(csm().get_connector_status(1, P::charging), c.expected);
    EXPECT_EQ(_ma.calls_of("get_power_offered").size(), power_asked);
    EXPECT_EQ(cap.messages(),
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
  ca.set_state(2, S::available);
  EXPECT_EQ(csm().get_connector_status(2, std::nullopt), P::available);

  // In the loop: connector 1 sent as Reserved, and connector 0, derived from the outlets' sent
  // statuses, never asks the reservations.
  cache_transaction_on_1(false);
  put("MinimumStatusDuration", "0");
  ca.set_state(1, S::available);
  dcf::testing::LogCapture reservation_log("OCPP_Reservation");
  for (int i = 0; i < 4; ++i) {
    pass();
  }
  EXPECT_EQ(queued(), (std::vector<Queued>{{1, "Reserved"}, {2, "Available"}, {0, "Available"}}));
  for (const std::string& line : reservation_log.messages()) {
    EXPECT_FALSE(line.starts_with("get_free_connectors")) << line;
  }
  // Cancelled: it is sent as it is, once it held for a pass.
  deliver();
  cp->reservation->store().remove_reservation_by_id(3);
  pass();
  pass();
  EXPECT_EQ(queued(), (std::vector<Queued>{{1, "Available"}}));
}

TEST_F(ConnectorStatusTest, ConnectorZeroFollowsTheOutletsLastSentStatuses) {
  using P = ChargePointStatus;
  using Map = ConnectorStatusManager::StatusMap;
  struct Case {
    Map last;
    std::optional<P> expected;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{0, {P::available, 1}}}, P::unavailable},
      {{{1, {P::unavailable, 1}}, {2, {P::faulted, 1}}}, P::unavailable},
      {{{1, {P::unavailable, 1}}, {2, {P::available, 1}}}, P::available},
      {{{0, {P::available, 1}}, {1, {P::faulted, 1}}}, P::unavailable},
      {{{0, {P::unavailable, 1}}, {2, {P::charging, 1}}}, P::available},
  };
  ca.set_state(1, S::faulted);  // the outlets' present states do not count
  ca.set_state(2, S::faulted);
  for (const Case& c : cases) {
    EXPECT_EQ(csm()._get_current_status(0, c.last), c.expected);
  }
  EXPECT_EQ(ca.calls_of("get_connector_status").size(), 0U);
}

TEST_F(ConnectorStatusTest, AManagerHoldsOneClearFlagPerConnectorAndNoTrigger) {
  ASSERT_EQ(csm().status_notification_disabled.size(), 3U);
  for (const auto& [conn_id, flag] : csm().status_notification_disabled) {
    EXPECT_FALSE(flag.is_set()) << conn_id;
  }
  EXPECT_TRUE(csm().status_triggers.empty());
}

// Passes 2 s apart: in which pass after the first the outlets' statuses are sent, then
// connector 0's, for each duration.
TEST_F(ConnectorStatusTest, AStableStatusIsSentOnceAfterTheDurationAndConnectorZeroAfter) {
  struct Case {
    std::string duration;
    int outlets_pass;  // the pass (counted from 1) that queues the outlets
  };
  for (const Case& c : std::vector<Case>{{"0", 2}, {"1", 2}, {"5", 4}}) {
    SCOPED_TRACE("MinimumStatusDuration " + c.duration);
    deliver();
    state = {};
    put("MinimumStatusDuration", c.duration);
    ca.set_state(1, S::available);
    ca.set_state(2, S::charging);
    std::vector<std::vector<Queued>> seen;
    for (int i = 1; i <= c.outlets_pass + 5; ++i) {
      pass();
      seen.push_back(queued());
    }
    const std::vector<Queued> outlets = {{1, "Available"}, {2, "Charging"}};
    for (int i = 1; i < c.outlets_pass; ++i) {
      EXPECT_TRUE(seen[i - 1].empty()) << "pass " << i;
    }
    EXPECT_EQ(seen[c.outlets_pass - 1], outlets);
    // Connector 0 is first seen in the pass after, and waits for the duration like the others.
    std::vector<Queued> all = outlets;
    all.emplace_back(0, "Available");
    EXPECT_EQ(seen.back(), all);
    const int zero_pass = 2 * c.outlets_pass;
    EXPECT_EQ(seen[zero_pass - 1], all) << "pass " << zero_pass;
    EXPECT_EQ(seen[zero_pass - 2], outlets) << "pass " << zero_pass - 1;
  }
}

TEST_F(ConnectorStatusTest, AChangeUndoneWithinTheDurationIsNeverSent) {
  put("MinimumStatusDuration", "5");
  ca.set_state(1, S::available);
  for (int i = 0; i < 4; ++i) {
    pass();
  }
  deliver();
  ca.set_state(1, S::preparing);
  pass();
  pass();
  ca.set_state(1, S::available);
  for (int i = 0; i < 5; ++i) {
    pass();
  }
  for (const Queued& entry : queued()) {
    EXPECT_NE(entry.first, 1) << entry.second;
  }
  // The debug line is written for connector 1 alone, once a pass.
  std::vector<std::string> lines;
  for (const std::string& line : cap.messages()) {
    if (line.starts_with("status_notification_loop| ")) {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 11U);
  EXPECT_EQ(lines[0],
            "status_notification_loop| 1002.0 - current_status: ChargePointStatus.available - "
            "pending_status: CachedStatus(status=ChargePointStatus.available, "
            "timestamp_monotonic=1002.0) - last_status: CachedStatus(status=None, "
            "timestamp_monotonic=0.0)");
}

TEST_F(ConnectorStatusTest, ATriggerSendsTheUnchangedStatusOnceAndADisabledConnectorKeepsIt) {
  put("MinimumStatusDuration", "0");
  ca.set_state(1, S::available);
  ca.set_state(2, S::charging);
  for (int i = 0; i < 4; ++i) {
    pass();
  }
  ASSERT_EQ(queued(), (std::vector<Queued>{{1, "Available"}, {2, "Charging"}, {0, "Available"}}));
  deliver();
  run_task(loop, csm().trigger_status_notification(2));
  pass();
  EXPECT_EQ(queued(), (std::vector<Queued>{{2, "Charging"}}));
  EXPECT_TRUE(csm().status_triggers.empty());
  deliver();
  pass();
  EXPECT_TRUE(queued().empty());

  csm().status_notification_disabled[2].set();
  run_task(loop, csm().trigger_status_notification(2));
  ca.set_state(2, S::finishing);
  pass();
  pass();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(csm().status_triggers.count(2), 1U);
}

TEST_F(ConnectorStatusTest, FinishingWithACachedTransactionStopsItOnce) {
  put("MinimumStatusDuration", "0");
  cp->tc->add_transaction(1, 7, "TAG-1", false);
  ca.set_state(1, S::finishing);
  ca.set_state(2, S::finishing);
  // The local stop awaits its StopTransaction's answer, which no central system gives here: the
  // pass ends once the wait for it has given up.
  for (int i = 0; i < 4; ++i) {
    pass(2, std::chrono::seconds(40));
  }
  // The stop runs on a task of its own: it has ended before the charge point goes.
  ASSERT_TRUE(dcf::testing::run_until(
      loop, [&] { return csm().stops_under_way() == 0; }, std::chrono::seconds(40)));
  EXPECT_EQ(queued(), (std::vector<Queued>{{1, "Finishing"}, {2, "Finishing"}, {0, "Available"}}));
  EXPECT_EQ(ca.calls_of("stop_transaction").size(), 1U);
  EXPECT_FALSE(cp->tc->has_active_transaction(1));
  std::size_t stops = 0;
  for (const auto& line : cap.lines()) {
    if (line.message.starts_with("status_notification_loop| car stopped ongoing transaction: ")) {
      EXPECT_EQ(line.level, log::INFO);
      EXPECT_EQ(line.message, "status_notification_loop| car stopped ongoing transaction: 1");
      ++stops;
    }
  }
  EXPECT_EQ(stops, 1U);
}

TEST_F(ConnectorStatusTest, ADurationRaisedWhileAChangeWaitsHoldsTheChange) {
  put("MinimumStatusDuration", "1");
  ca.set_state(1, S::available);
  ca.set_state(2, S::available);
  pass();
  pass();
  deliver();
  ca.set_state(1, S::preparing);
  pass();  // first seen
  put("MinimumStatusDuration", "60");
  pass(2);
  pass(58);  // 60 s after the pass that saw them: not yet later
  EXPECT_TRUE(queued().empty());
  pass(0.5);
  EXPECT_EQ(queued(), (std::vector<Queued>{{0, "Available"}, {1, "Preparing"}}));
}

TEST_F(ConnectorStatusTest, TheQueueHoldsOnlyTheNewestStatusOfAConnector) {
  put("MinimumStatusDuration", "0");
  ca.set_state(1, S::available);
  ca.set_state(2, S::unavailable);
  pass();
  pass();
  ca.set_state(1, S::preparing);
  pass();
  pass();
  ca.set_state(1, S::charging);
  pass();
  pass();
  EXPECT_EQ(queued(), (std::vector<Queued>{{2, "Unavailable"}, {0, "Available"}, {1, "Charging"}}));
}

// The loop itself, on the real clock with short pauses.
class StatusLoopTest : public ConnectorStatusTest {
 protected:
  void SetUp() override {
    platform::set_clock(nullptr);
    ConnectorStatusTest::SetUp();
    csm().pass_pause = std::chrono::milliseconds(20);
    put("MinimumStatusDuration", "0");
  }

  void start() {
    asio::co_spawn(loop, csm().status_notification_loop(),
                   asio::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr failure) {
                     ended = true;
                     ending = failure;
                   }));
  }
  void cancel() {
    stop.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until(
        loop, [&] { return ended; }, std::chrono::seconds(10)));
  }
  bool queued_includes(const Queued& wanted) {
    const auto found = queued();
    return std::find(found.begin(), found.end(), wanted) != found.end();
  }

  asio::cancellation_signal stop;
  bool ended = false;
  std::exception_ptr ending;
};

TEST_F(StatusLoopTest, APassThatFailsIsLoggedAndTheLoopGoesOn) {
  ca.set_state(1, S::available);
  ca.set_state(2, S::available);
  start();
  ASSERT_TRUE(run_until(
      loop,
      [&] {
        return queued_includes({0, "Available"});
      },
      std::chrono::seconds(20)));
  // The server goes down and comes back, as in a restart: the passes meanwhile fail.
  dcf::testing::RedisServer& server = dcf::testing::RedisPair::get().persistent_server();
  server.stop();
  const auto failures = [&] {
    std::size_t found = 0;
    for (const auto& line : cap.lines()) {
      found += line.level == log::ERROR &&
                       line.message.starts_with("status_notification_loop| pass failed")
                   ? 1
                   : 0;
    }
    return found;
  };
  ASSERT_TRUE(run_until(
      loop, [&] { return failures() >= 2; }, std::chrono::seconds(20)));
  server.start();
  ca.set_state(1, S::charging);
  ASSERT_TRUE(run_until(
      loop,
      [&] {
        return queued_includes({1, "Charging"});
      },
      std::chrono::seconds(30)));
  // A key that is no number fails the pass the same way.
  put("MinimumStatusDuration", "soon");
  ca.set_state(2, S::faulted);
  ASSERT_TRUE(run_until(
      loop,
      [&] {
        for (const auto& line : cap.lines()) {
          if (line.message.starts_with("status_notification_loop| pass failed") &&
              line.message.find("MinimumStatusDuration is not a number") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(10)));
  EXPECT_FALSE(ended);
  cancel();
  EXPECT_TRUE(ocpp::is_cancellation(ending));
}

}  // namespace
}  // namespace dcf::ocpp16::testing
