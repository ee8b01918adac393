#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "tests/error_reporting/registry_fixture.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "toolbox/errors.hpp"

namespace dcf::error_reporting::testing {
namespace {

using dcf::testing::LogCapture;
using dcf::testing::RedisPair;

constexpr const char* REPORT = R"({"class_name": "CrashReportCommand"})";

class Recording : public Registry {};

TEST_F(Recording, AddErrorStoresOneRecordAndRequestsAReport) {
  LogCapture log("ErrorHandler");
  LogCapture report_log("CrashReportCommand");
  ReportRequests reports(volatile_, 0);
  ErrorHandler handler;  // no connector id: connector 0
  EXPECT_EQ(handler.conn_id(), 0);

  handler.add_error(ErrorCode::SLAC, "SLAC failed");

  const std::vector<std::string> stored = keys(0);
  ASSERT_EQ(stored.size(), 1u);
  const std::regex v4(
      "error:0:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(stored[0], v4)) << stored[0];
  const ErrorData record = ErrorData::from_dict(hash(stored[0]));
  EXPECT_EQ("error:0:" + record.uuid, stored[0]);
  EXPECT_EQ(record.code, ErrorCode::SLAC);
  EXPECT_EQ(record.message, "SLAC failed");
  EXPECT_FALSE(record.resolution_timestamp || record.error_reported || record.resolution_reported);
  std::vector<std::string> fields;
  const Json stored_hash = hash(stored[0]);
  for (const auto& [field, value] : stored_hash.items()) {
    fields.push_back(field);
  }
  EXPECT_EQ(fields.size(), 7u);

  EXPECT_EQ(reports.take(), std::vector<std::string>{REPORT});
  EXPECT_TRUE(report_log.contains(log::INFO, "Enqueuing error report 0 ..."));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::WARNING);
  EXPECT_EQ(lines[0].message, "Adding error ErrorCode.SLAC: SLAC failed");
  EXPECT_EQ(lines[1].level, log::INFO);
  EXPECT_TRUE(std::regex_match(
      lines[1].message, std::regex(R"(Sync function add_error executed in \d+\.\d{3} seconds)")))
      << lines[1].message;
}

TEST_F(Recording, PruningKeepsTheNewest500OfTheConnector) {
  struct Case {
    int stored;
    int oldest_deleted;
  };
  for (const Case c : {Case{499, 0}, Case{500, 1}, Case{512, 13}}) {
    SCOPED_TRACE(c.stored);
    RedisPair::get().flush_all();
    const std::vector<std::string> seeded = seed(1, c.stored);
    const std::vector<std::string> neighbour = seed(10, 501);  // "error:10:" is not connector 1
    ReportRequests reports(volatile_, 1);

    ErrorHandler(1).add_error(ErrorCode::RFID, "RFID reader not detected");

    const std::vector<std::string> left = keys(1);
    EXPECT_EQ(left.size(), std::min<size_t>(c.stored + 1, 500));
    for (int i = 0; i < c.stored; ++i) {
      const bool kept = std::binary_search(left.begin(), left.end(), seeded[i]);
      EXPECT_EQ(kept, i >= c.oldest_deleted) << seeded[i];
    }
    EXPECT_EQ(keys(10).size(), 501u);
    EXPECT_EQ(reports.take().size(), 1u);
  }
}

TEST_F(Recording, PruningRemovesUnreadableAndUndatedRecordsFirst) {
  LogCapture log("ErrorHandler");
  // Below the cap an unreadable record stays and does not fail the recording.
  persistent.hset("error:0:no-code", Json{{"uuid", "no-code"}, {"message", "x"}});
  ErrorHandler handler;
  handler.add_error(ErrorCode::LEAK, "first");
  EXPECT_EQ(keys(0).size(), 2u);

  persistent.set("error:0:not-a-hash", "text");
  ErrorData undated("undated", ErrorCode::METER, "no creation time");
  Json undated_map = undated.to_dict();
  undated_map.erase("creation_timestamp");
  persistent.hset("error:0:undated", undated_map, {.conversion = false});
  const std::vector<std::string> seeded = seed(0, 498);
  // 498 seeded, "first", "undated", two unreadable: 502 keys before the next record.

  handler.add_error(ErrorCode::LEAK, "second");

  const std::vector<std::string> left = keys(0);
  EXPECT_EQ(left.size(), 500u);
  for (const std::string gone : {"error:0:no-code", "error:0:not-a-hash", "error:0:undated"}) {
    EXPECT_FALSE(std::binary_search(left.begin(), left.end(), gone)) << gone;
  }
  EXPECT_TRUE(std::binary_search(left.begin(), left.end(), seeded[0]));
  for (const std::string key : {"error:0:no-code", "error:0:not-a-hash"}) {
    EXPECT_TRUE(logged_with_error(log, "Failed to fetch error. Deleting key: " + key + "..."))
        << key;
  }
}

TEST_F(Recording, TwoProcessesAddingAtOnceKeepExactlyTheNewest500) {
  const std::vector<std::string> seeded = seed(0, 480);
  constexpr int PER_CHILD = 15;
  std::vector<pid_t> children;
  for (const char* name : {"A", "B"}) {
    children.push_back(dcf::testing::start_child([name] {
      ErrorHandler handler;
      for (int i = 0; i < PER_CHILD; ++i) {
        handler.add_error(ErrorCode::TASK_MONITOR, std::string(name) + std::to_string(i));
      }
      return 0;
    }));
  }
  for (const pid_t pid : children) {
    EXPECT_EQ(dcf::testing::wait_child(pid), 0);
  }

  const std::vector<std::string> left = keys(0);
  ASSERT_EQ(left.size(), 500u);
  int added = 0;
  for (const std::string& key : left) {
    added += ErrorData::from_dict(hash(key)).code == ErrorCode::TASK_MONITOR;
  }
  EXPECT_EQ(added, 2 * PER_CHILD);
  for (int i = 0; i < 480; ++i) {
    EXPECT_EQ(std::binary_search(left.begin(), left.end(), seeded[i]), i >= 10) << seeded[i];
  }
}

// A fault that several raisers see at once is recorded once while its record stays open.
TEST_F(Recording, AddUnlessOpenRecordsOnlyWhatIsNotOpenAlready) {
  struct Case {
    const char* name;
    int conn_id;
    ErrorCode code;
    const char* message;
    bool resolved;
    bool added;
  };
  const char* alarm = "STM32-EMERGENCY_BUTTON_ALARM";
  for (const Case c : {
           Case{"the same, open", 0, ErrorCode::STM32_ALARM, alarm, false, false},
           Case{"the same, resolved", 0, ErrorCode::STM32_ALARM, alarm, true, true},
           Case{"another alarm", 0, ErrorCode::STM32_ALARM, "PM_FAULT-PFC_FAULT", false, true},
           Case{"another code", 0, ErrorCode::TASK_MONITOR, alarm, false, true},
           Case{"another connector", 1, ErrorCode::STM32_ALARM, alarm, false, true},
       }) {
    SCOPED_TRACE(c.name);
    RedisPair::get().flush_all();
    ErrorData stored("stored", c.code, c.message);
    if (c.resolved) {
      stored.resolve();
    }
    put(c.conn_id, stored);
    ReportRequests reports(volatile_, 0);

    EXPECT_EQ(ErrorHandler().add_error_unless_open(ErrorCode::STM32_ALARM, alarm), c.added);

    EXPECT_EQ(keys(0).size(), (c.conn_id == 0 ? 1u : 0u) + (c.added ? 1u : 0u));
    EXPECT_EQ(reports.take().size(), c.added ? 1u : 0u);
  }
}

TEST_F(Recording, TwoProcessesSeeingOneFaultAtOnceRecordItOnce) {
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(dcf::testing::start_child([] {
      ErrorHandler().add_error_unless_open(ErrorCode::STM32_ALARM, "STM32-EMERGENCY_BUTTON_ALARM");
      return 0;
    }));
  }
  for (const pid_t pid : children) {
    EXPECT_EQ(dcf::testing::wait_child(pid), 0);
  }
  EXPECT_EQ(keys(0).size(), 1u);
}

TEST_F(Recording, WaitForTheLockIsLimitedAndNothingIsWritten) {
  LogCapture log("ErrorHandler");
  ReportRequests reports(volatile_, 0);
  ASSERT_TRUE(volatile_.set("error:lock", "held by someone else"));
  ErrorHandlerSettings settings = ErrorHandler::settings();
  settings.lock_wait = 0.3;
  ErrorHandler::configure(settings);

  try {
    ErrorHandler().add_error(ErrorCode::POWER_LOSS, "Power loss detected.");
    ADD_FAILURE() << "recorded without the lock";
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "Gave up waiting for the fault registry lock 'error:lock' after 0.3 s");
  }
  EXPECT_TRUE(keys(0).empty());
  EXPECT_TRUE(reports.take().empty());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Adding error ErrorCode.POWER_LOSS: Power "
                                                     "loss detected."});
  EXPECT_EQ(volatile_.get("error:lock"), "held by someone else");
}

TEST_F(Recording, LockOfAHolderThatDiedExpires) {
  ErrorHandlerSettings settings = ErrorHandler::settings();
  settings.lock_lifetime = 1.0;
  ErrorHandler::configure(settings);
  // Writes to the records stall, so the child stays inside its section until it is killed.
  dcf::testing::RedisServer& server = RedisPair::get().persistent_server();
  server.command({"CLIENT", "PAUSE", "10000", "WRITE"});
  const pid_t child = dcf::testing::start_child([] {
    ErrorHandler().add_error(ErrorCode::KERNEL, "dies holding the lock");
    return 0;
  });
  for (int polls = 0; volatile_.exists({"error:lock"}) == 0 && polls < 2000; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(volatile_.exists({"error:lock"}), 1) << "the child never took the lock";
  const int64_t pttl = volatile_.client().command({"PTTL", "error:lock"})->integer;
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 1000);
  dcf::testing::signal_process(child, SIGKILL);
  EXPECT_EQ(dcf::testing::wait_child(child), 128 + SIGKILL);
  server.command({"CLIENT", "UNPAUSE"});

  ErrorHandler().add_error(ErrorCode::KERNEL, "after the holder died");
  bool found = false;
  for (const std::string& key : keys(0)) {
    found = found || ErrorData::from_dict(hash(key)).message == "after the holder died";
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace dcf::error_reporting::testing
