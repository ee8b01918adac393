#include "src/evse/threads/check_stop_conditions_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "log/log_handler.hpp"
#include "src/authorization/authorization.hpp"
#include "tests/fixtures/connector.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/evse/charging_store.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::threads {
namespace {

using dcf::testing::LogCapture;
using dcf::testing::wait_until;

constexpr const char* DURATION = "Charge duration reached. Stopping charge ...";
constexpr const char* MAX_SOC = "Max soc reached. Stopping charge ...";
constexpr const char* NOT_AUTHORIZED = "Charge is not authorized. Stopping charge ...";
constexpr const char* REFUSING = "Refusing to stop charger. In emergency stop. ";

class CheckStopConditionsTest : public dcf::testing::ConnectorTest {
 protected:
  void SetUp() override {
    ConnectorTest::SetUp();
    // The process's loggers first: their first use sets their configured levels.
    log::LogHandler::instance().get_logger("CheckStopConditionsThread");
    authorization::Authorization::instance();
    log.emplace("CheckStopConditionsThread");
    auth_log.emplace("Authorization");
  }
  void TearDown() override {
    thread.reset();
    ConnectorTest::TearDown();
  }

  void start_thread() {
    thread = std::make_unique<CheckStopConditionsThread>(
        *whitebeet, [this] { ++stops; }, conn_id, stop_event, *charge);
    thread->start();
  }
  void end_thread() {
    stop_event.set();
    thread->join();
  }
  // Writes the flag until the thread, subscribed meanwhile, has enabled its checks.
  void enable() {
    ASSERT_TRUE(wait_until([&] {
      flags->charge_started(true);
      return log->contains(log::DEBUG, "Enabling CheckStopConditionsThread");
    }));
  }
  size_t count(const LogCapture& capture, const std::string& message) const {
    size_t n = 0;
    for (const auto& line : capture.lines()) {
      n += line.message == message ? 1 : 0;
    }
    return n;
  }
  // Lines of the authorisation's decision: one for each cycle that reached the last test.
  size_t decisions() const {
    size_t n = 0;
    for (const auto& line : auth_log->lines()) {
      n += line.message.starts_with("is_authorized") ? 1 : 0;
    }
    return n;
  }
  // A running charge scheduled to end a minute after its start.
  void charge_for_a_minute() { charge->start(60); }
  // The connector's maximum SoC setting, stored as given.
  static void store_max_soc(const toolbox::Json& max_soc) {
    evse::testing::charging_store().set_config("BASIC", "max_soc", max_soc, 0);
  }

  std::optional<LogCapture> log;
  std::optional<LogCapture> auth_log;
  std::atomic<int> stops{0};
  std::unique_ptr<CheckStopConditionsThread> thread;
};

TEST_F(CheckStopConditionsTest, ChecksFollowThePublishedSetsFromAPausedStart) {
  platform::ScopedClock manual(clock);
  charge_for_a_minute();
  clock.advance(120.0);
  start_thread();
  ASSERT_TRUE(wait_until(
      [&] { return log->contains(log::INFO, "Starting CheckStopConditionsThread thread"); }));
  // No set since the start: no cycle, whatever the record holds.
  EXPECT_TRUE(holds_for([&] { return stops == 0; }));

  enable();
  ASSERT_TRUE(wait_until([&] { return stops >= 1; }));
  EXPECT_TRUE(log->contains(log::WARNING, DURATION));

  // A stopped charge pauses the checks; so does a set without a started charge.
  for (const auto& write : std::vector<std::function<void()>>{
           [&] { flags->charge_stopped(true); }, [&] { flags->charge_started(false); }}) {
    log->clear();
    write();
    ASSERT_TRUE(wait_until(
        [&] { return log->contains(log::DEBUG, "Disabling CheckStopConditionsThread"); }));
    int settled = stops;
    ASSERT_TRUE(wait_until([&] {
      settled = stops;
      return holds_for([&] { return stops == settled; });
    }));
    flags->charge_stopped(false);  // a started charge again: the checks go on
    flags->charge_started(true);
    ASSERT_TRUE(wait_until([&] { return stops > settled; }));
  }

  end_thread();
  EXPECT_TRUE(log->contains(log::INFO, "CheckStopConditionsThread finished"));
}

TEST_F(CheckStopConditionsTest, EachCycleStopsForTheFirstConditionThatHolds) {
  // What the record, the flags and the authorisation hold; then the one warning every cycle gives
  // with a stop call (none: the cycles go on without a stop).
  const struct {
    const char* name;
    double seconds_after_start;
    std::optional<int> soc;
    bool authorized;
    bool ev_emergency;
    bool evse_emergency;
    const char* warning;
  } cases[] = {
      {"end equal to now", 60.0, std::nullopt, true, false, false, nullptr},
      {"end just passed", 60.000001, std::nullopt, true, false, false, DURATION},
      {"soc at the maximum", 10, 100, true, false, false, MAX_SOC},
      {"soc under the maximum", 10, 99, true, false, false, nullptr},
      {"no soc, not authorised", 10, std::nullopt, false, false, false, NOT_AUTHORIZED},
      {"all three", 61, 100, false, false, false, DURATION},
      {"ev emergency, end passed", 61, std::nullopt, true, true, false, nullptr},
      {"evse emergency, end passed", 61, std::nullopt, true, false, true, nullptr},
  };
  platform::ScopedClock manual(clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    charge->reset();
    flags->reset();
    stop_event.clear();
    stops = 0;
    free_charger(c.authorized);
    charge_for_a_minute();
    clock.advance(c.seconds_after_start);
    if (c.soc) {
      charge->soc(*c.soc);
    }
    flags->ev_emergency_stop(c.ev_emergency);
    flags->evse_emergency_stop(c.evse_emergency);
    log->clear();
    auth_log->clear();
    start_thread();
    enable();
    const bool emergency = c.ev_emergency || c.evse_emergency;
    if (c.warning) {
      // A condition that holds goes on stopping at every cycle.
      ASSERT_TRUE(wait_until([&] { return stops >= 3; }));
    } else if (emergency) {
      ASSERT_TRUE(wait_until([&] { return count(*log, REFUSING) >= 3; }));
    } else {
      ASSERT_TRUE(wait_until([&] { return decisions() >= 3; }));
    }
    end_thread();
    for (const char* warning : {DURATION, MAX_SOC, NOT_AUTHORIZED}) {
      EXPECT_EQ(count(*log, warning), warning == c.warning ? static_cast<size_t>(stops.load()) : 0)
          << warning;
    }
    if (!c.warning) {
      EXPECT_EQ(stops, 0);
    }
    if (emergency) {
      EXPECT_EQ(decisions(), 0u);
    }
    thread.reset();
  }
}

TEST_F(CheckStopConditionsTest, AFailingAuthorisationStoreIsLoggedAndTheNextCycleTestsAgain) {
  free_charger(false);
  // A request that cannot be read.
  const redis_utils::RedisInterface store(dcf::testing::RedisPair::get().volatile_socket());
  store.set("auth:req-0", "{not a request");
  start_thread();
  enable();
  ASSERT_TRUE(wait_until([&] {
    size_t n = 0;
    for (const auto& line : log->lines()) {
      n += line.level == log::ERROR && line.message.starts_with("Unexpected exception. ") ? 1 : 0;
    }
    return n >= 2;
  }));
  EXPECT_EQ(stops, 0);

  store.delete_("auth:req-0");  // no request at all: not authorised
  EXPECT_TRUE(wait_until([&] { return stops >= 1; }));
  EXPECT_TRUE(log->contains(log::WARNING, NOT_AUTHORIZED));
}

// A test that cannot be made (a maximum SoC that is no number) is logged and does not keep the
// cycle from the authorisation's test.
TEST_F(CheckStopConditionsTest, AFailingTestLeavesTheNextOnesToRun) {
  free_charger(false);
  store_max_soc("abc");
  ASSERT_TRUE(wait_until([&] {
    try {
      charge->max_soc();
      return false;
    } catch (const dcf::TypeError&) {
      return true;
    }
  }));
  charge->soc(50);
  start_thread();
  enable();
  ASSERT_TRUE(wait_until([&] { return stops >= 1; }));
  EXPECT_TRUE(log->contains(log::WARNING, NOT_AUTHORIZED));
  bool logged = false;
  for (const auto& line : log->lines()) {
    logged |= line.level == log::ERROR && line.message.starts_with("Unexpected exception. ");
  }
  EXPECT_TRUE(logged);
  store_max_soc(100);
}

TEST_F(CheckStopConditionsTest, ACardBindingEndedMidChargeStopsTheCharge) {
  free_charger(false);
  const std::string tag = "04a23b1c";
  auto& authorization = authorization::Authorization::instance();
  auto request = authorization.create_authorization_request(conn_id);
  request.rfid_transaction.emplace(rfid::RfidTag(tag));
  authorization._store_auth_request(request);
  authorization.register_charge_session(conn_id, "0a1b2c3d4e5f6071", "00aabbccddee");
  start_thread();
  enable();
  ASSERT_TRUE(
      wait_until([&] { return count(*auth_log, "is_authorized (RFID tag bound) -> True") >= 2; }));
  EXPECT_EQ(stops, 0);

  // The card presented again ends its binding.
  authorization.process_tag_read({{"tag_id", tag}, {"registered", false}});
  EXPECT_TRUE(wait_until([&] { return stops >= 1; }));
  EXPECT_TRUE(log->contains(log::WARNING, NOT_AUTHORIZED));
}

TEST_F(CheckStopConditionsTest, AnotherConnectorsFlagSetsNeitherEnableNorPauseTheChecks) {
  platform::ScopedClock manual(clock);
  charge_for_a_minute();
  clock.advance(120.0);
  evse::whitebeet::WhitebeetFlags other(dcf::testing::RedisPair::get().volatile_socket());
  start_thread();
  // This connector's own set, so that the thread is known to listen.
  ASSERT_TRUE(wait_until([&] {
    flags->charge_started(false);
    return log->contains(log::DEBUG, "Disabling CheckStopConditionsThread");
  }));
  other.charge_started(true);
  EXPECT_TRUE(holds_for([&] { return stops == 0; }));
  EXPECT_FALSE(log->contains(log::DEBUG, "Enabling CheckStopConditionsThread"));

  enable();
  ASSERT_TRUE(wait_until([&] { return stops >= 1; }));
  log->clear();
  other.charge_stopped(true);
  other.charge_started(false);
  const int before = stops;
  EXPECT_TRUE(wait_until([&] { return stops >= before + 3; }));
  EXPECT_FALSE(log->contains(log::DEBUG, "Disabling CheckStopConditionsThread"));
}

}  // namespace
}  // namespace dcf::evse::threads
