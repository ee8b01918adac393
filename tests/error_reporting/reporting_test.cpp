#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/clock.hpp"
#include "tests/error_reporting/registry_fixture.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::error_reporting::testing {
namespace {

using dcf::testing::LogCapture;

ErrorData record(std::string uuid, ErrorCode code, int created, bool error_reported = false,
                 std::optional<int> resolved = std::nullopt, bool resolution_reported = false) {
  ErrorData r(std::move(uuid), code, "message");
  r.creation_timestamp = at(created);
  if (resolved) {
    r.resolution_timestamp = at(*resolved);
  }
  r.error_reported = error_reported;
  r.resolution_reported = resolution_reported;
  return r;
}

std::set<std::string> uuids(const std::vector<ErrorData>& records) {
  std::set<std::string> out;
  for (const ErrorData& r : records) {
    out.insert(r.uuid);
  }
  return out;
}

class Reporting : public Registry {};

TEST_F(Reporting, ResolveErrorStampsTheUnresolvedRecordsOfOneCode) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  LogCapture log("ErrorHandler");
  ReportRequests reports(volatile_, 0);
  for (const char* uuid : {"t1", "t2", "t3"}) {
    put(0, record(uuid, ErrorCode::CPU_TEMP, 1, true));
  }
  const std::string other = put(0, record("rfid", ErrorCode::RFID, 2));
  const std::string earlier = put(0, record("old", ErrorCode::CPU_TEMP, 0, true, 5));
  Json undated = record("undated", ErrorCode::CPU_TEMP, 3).to_dict();
  undated.erase("creation_timestamp");
  persistent.hset("error:0:undated", undated, {.conversion = false});
  const Json other_before = hash(other), earlier_before = hash(earlier);

  ErrorHandler handler;
  handler.resolve_error(ErrorCode::CPU_TEMP);

  const std::string now = Timestamp::now_utc().isoformat();
  for (const char* uuid : {"t1", "t2", "t3", "undated"}) {
    const Json stored = hash("error:0:" + std::string(uuid));
    EXPECT_EQ(stored["resolution_timestamp"], now) << uuid;
    EXPECT_EQ(stored["resolution_reported"], "false") << uuid;
  }
  EXPECT_EQ(hash("error:0:t1")["error_reported"], "true");  // kept as it was
  EXPECT_EQ(hash(other), other_before);
  EXPECT_EQ(hash(earlier), earlier_before);
  EXPECT_EQ(reports.take().size(), 1u);
  EXPECT_TRUE(log.contains(log::INFO, "Resolving errors of type: CPU_TEMP ..."));

  // Nothing left to resolve: no change and no report.
  clock.advance(60.0);
  log.clear();
  handler.resolve_error(ErrorCode::CPU_TEMP);
  EXPECT_EQ(hash("error:0:t1")["resolution_timestamp"], now);
  EXPECT_TRUE(reports.take().empty());
  EXPECT_TRUE(log.contains(log::DEBUG, "There are no active errors of type: CPU_TEMP ..."));
}

TEST_F(Reporting, UnreadableRecordsFailTheReportUntilAResolutionDeletesThem) {
  LogCapture log("ErrorHandler");
  ReportRequests reports(volatile_, 0);
  const std::string kept = put(0, record("kept", ErrorCode::RFID, 1));
  persistent.hset("error:0:no-code", Json{{"uuid", "no-code"}, {"message", "x"}});
  persistent.set("error:0:not-a-hash", "text");
  ErrorHandler handler;

  persistent.delete_("error:0:not-a-hash");
  EXPECT_THROW(handler.get_errors_to_report(), KeyError);
  EXPECT_EQ(keys(0).size(), 2u);  // nothing deleted by a failed report
  persistent.set("error:0:not-a-hash", "text");

  handler.resolve_error(ErrorCode::POWER_LOSS);  // a code that no record has

  EXPECT_EQ(keys(0), std::vector<std::string>{kept});
  EXPECT_TRUE(logged_with_error(log, "Failed to fetch error. Deleting key: error:0:no-code..."));
  EXPECT_TRUE(logged_with_error(log, "Failed to fetch error. Deleting key: error:0:not-a-hash..."));
  EXPECT_TRUE(reports.take().empty());
  EXPECT_EQ(uuids(handler.get_errors_to_report()), std::set<std::string>{"kept"});
}

TEST_F(Reporting, PendingRecordsAndTheirLogLines) {
  ErrorHandler handler;
  {
    LogCapture log("ErrorHandler");
    EXPECT_TRUE(handler.get_errors_to_report().empty());
    EXPECT_TRUE(log.contains(log::DEBUG, "There are no errors registered."));
  }
  put(0, record("new", ErrorCode::SLAC, 1));
  put(0, record("announced", ErrorCode::SLAC, 2, true));
  put(0, record("resolved", ErrorCode::RFID, 3, true, 4));
  put(0, record("closed", ErrorCode::RFID, 5, true, 6, true));
  const std::set<std::string> pending = {"new", "announced", "resolved"};
  {
    LogCapture log("ErrorHandler", log::DEBUG);
    const std::vector<ErrorData> got = handler.get_errors_to_report();
    EXPECT_EQ(uuids(got), pending);
    std::string listed = "Errors to report: [";
    for (size_t i = 0; i < got.size(); ++i) {
      listed += (i ? ", " : "") + got[i].repr();
    }
    EXPECT_TRUE(log.contains(log::DEBUG, listed + "]"));
    for (const std::string& line : log.messages()) {
      EXPECT_FALSE(line.starts_with("Total errors to report"));
    }
  }
  {
    LogCapture log("ErrorHandler", log::INFO);
    EXPECT_EQ(uuids(handler.get_errors_to_report()), pending);
    EXPECT_TRUE(log.contains(log::INFO, "Total errors to report: 3"));
    for (const std::string& line : log.messages()) {
      EXPECT_FALSE(line.starts_with("Errors to report"));
    }
  }
}

TEST_F(Reporting, FlaggingKeepsWhatChangedSinceTheRecordsWereRead) {
  ReportRequests reports(volatile_, 0);
  put(0, record("new", ErrorCode::SLAC, 1));
  put(0, record("resolved", ErrorCode::RFID, 2, false, 3));
  put(0, record("announced", ErrorCode::LEAK, 4, true));
  put(0, record("pruned", ErrorCode::METER, 5));
  ErrorHandler reporter;
  std::vector<ErrorData> errors = reporter.get_errors_to_report();
  ASSERT_EQ(errors.size(), 4u);

  // While the report is being sent: "new" is resolved and "pruned" goes.
  ErrorHandler().resolve_error(ErrorCode::SLAC);
  const Json resolution = hash("error:0:new")["resolution_timestamp"];
  persistent.delete_("error:0:pruned");
  reports.take();

  reporter.flag_as_notified(errors);

  for (const ErrorData& e : errors) {
    EXPECT_TRUE(e.error_reported) << e.uuid;
    EXPECT_EQ(e.resolution_reported, e.uuid == "resolved") << e.uuid;
  }
  const Json resolved_new = hash("error:0:new");
  EXPECT_EQ(resolved_new["resolution_timestamp"], resolution);
  EXPECT_EQ(resolved_new["error_reported"], "true");
  EXPECT_EQ(resolved_new["resolution_reported"], "false");
  EXPECT_EQ(hash("error:0:resolved")["resolution_reported"], "true");
  EXPECT_EQ(hash("error:0:announced")["resolution_reported"], "false");
  EXPECT_TRUE(hash("error:0:pruned").empty());
  EXPECT_EQ(keys(0).size(), 3u);
  // The resolution of "new" is still to be reported; "announced" until it is resolved.
  EXPECT_EQ(uuids(reporter.get_errors_to_report()), (std::set<std::string>{"new", "announced"}));

  std::vector<ErrorData> none;
  reporter.flag_as_notified(none);
  EXPECT_TRUE(reports.take().empty());
}

TEST_F(Reporting, ConnectorsAreKeptApart) {
  ReportRequests reports1(volatile_, 1), reports10(volatile_, 10);
  ErrorHandler one(1), ten(10);
  one.add_error(ErrorCode::RFID, "on 1");
  ten.add_error(ErrorCode::RFID, "on 10");
  EXPECT_EQ(keys(1).size(), 1u);
  EXPECT_EQ(keys(10).size(), 1u);

  ten.resolve_error(ErrorCode::RFID);
  std::vector<ErrorData> of_one = one.get_errors_to_report();
  ASSERT_EQ(of_one.size(), 1u);
  EXPECT_EQ(of_one[0].message, "on 1");
  EXPECT_FALSE(of_one[0].resolution_timestamp);
  one.flag_as_notified(of_one);
  const std::vector<ErrorData> of_ten = ten.get_errors_to_report();
  ASSERT_EQ(of_ten.size(), 1u);
  EXPECT_FALSE(of_ten[0].error_reported);
  EXPECT_TRUE(of_ten[0].resolution_timestamp);

  EXPECT_EQ(reports1.take().size(), 1u);
  EXPECT_EQ(reports10.take().size(), 2u);
}

}  // namespace
}  // namespace dcf::error_reporting::testing
