/*
 * Exercises filing, daily planning and carrying out of reboot requests against a test Redis
 * server, with a hand-set clock, a fake shutdown command and counted SIGTERMs in place of a real
 * reboot. Requests live as JSON text in two fields of one hash, and tests either file them through
 * the singleton or write the raw text themselves, then run a pass and look at the store, the
 * signals, the recorded commands and the log. Settings, registered checks and the check variables
 * outlast a single test, so the fixture resets or re-applies them before each one.
 */
#include "system/reboot.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "log/log_handler.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/system/station_fixture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::system {
namespace {

using dcf::testing::FakeTools;
using dcf::testing::LogCapture;
using dcf::testing::RedisPair;
using testing::local_epoch;
using testing::raw_field;
using testing::ScopedTz;
using testing::took_sigterm;

// The hash has one field for each kind of request: "skip_check" is carried out without asking the
// connectors, "no_skip_check" only if they all agree.
constexpr std::string_view HASH = "reboot:next_reboot";

// The answers of the two registered checks (connectors 0 and 1) and the order of their calls.
std::array<std::atomic<bool>, 2> check_answers;
// Tests compare this list exactly, so it shows not only who was asked but also that asking stops
// at the first refusal.
std::vector<int> check_calls;

// The setup of every test calls this, but the static initialiser runs once per process. The
// expected call lists such as {0, 1} rely on each connector being registered a single time.
void register_checks_once() {
  static const bool registered = [] {
    for (int conn_id : {0, 1}) {
      // The connector number is captured by value because the check is called long after the loop
      // has ended. The answer is read at call time, so a test can change it after registration.
      Reboot::add_reboot_check({"can_reboot",
                                [conn_id] {
                                  check_calls.push_back(conn_id);
                                  return check_answers[conn_id].load();
                                },
                                toolbox::Json::array(),
                                {{"conn_id", conn_id}}});
    }
    return true;
  }();
  (void)registered;
}

// Builds the stored text by hand, spaces included, because tests compare it character by character
// with what the code under test writes. Nothing is escaped, so neither argument may contain a
// quote or a backslash.
std::string record(const std::string& reason, const std::string& time) {
  return R"({"reason": ")" + reason + R"(", "scheduled_time": ")" + time + R"("})";
}

class RebootTest : public ::testing::Test {
 protected:
  // Settings come first, since the singleton is fetched after them and an earlier test may have
  // left another time or variance behind. The flush, the discarded signal count and the cleared
  // log come last, so that nothing from the setup or a former test is counted in this one.
  void SetUp() override {
    Reboot::configure(RedisPair::get().volatile_socket(), "03:00:00", 0);
    register_checks_once();
    check_answers[0] = true;
    check_answers[1] = true;
    check_calls.clear();
    tools.add("shutdown");
    reboot = &Reboot::instance();
    RedisPair::get().flush_all();
    // Reading the count also resets it, so the ignored result here means that the test starts from
    // zero.
    took_sigterm();
    cap.clear();
  }
  void TearDown() override { took_sigterm(); }

  // A fraction places the clock between two whole seconds. The isdst argument matters for a local
  // time that occurs twice: 1 chooses the summer-time occurrence, as the daylight saving test does
  // for 02:29:59.
  void set_local(const std::string& text, double fraction = 0.0, int isdst = -1) {
    manual.set_time(local_epoch(text, fraction, isdst));
  }
  // Conversion is off so that the text reaches the store exactly as given, which also lets a test
  // plant records that cannot be read.
  void store(std::string_view field, const std::string& text) {
    store_ri.hset(HASH, field, toolbox::Json(text), {.conversion = false});
  }
  std::optional<std::string> stored(std::string_view field) {
    return raw_field(store_ri, HASH, field);
  }
  // Returns messages of the given level and above, in the order logged.
  std::vector<std::string> lines_from(int level) {
    std::vector<std::string> found;
    for (const auto& line : cap.lines()) {
      if (line.level >= level) {
        found.push_back(line.message);
      }
    }
    return found;
  }
  // Counts the recorded calls of the fake shutdown command since the calls were last cleared.
  size_t fallbacks() { return tools.argvs("shutdown").size(); }

  // Declared first, so the time zone is set before the other members are built and restored after
  // they are gone.
  ScopedTz tz{"UTC"};
  platform::ManualClock manual;
  // Refers to the clock above, so it must stay declared after it: members are destroyed in reverse
  // order, and the override has to end before the clock does.
  platform::ScopedClock scoped{manual};
  FakeTools tools;
  redis_utils::RedisInterface store_ri{RedisPair::get().volatile_socket()};
  log::Logger& logger = log::LogHandler::instance().get_logger("Reboot");
  LogCapture cap{"Reboot"};
  Reboot* reboot = nullptr;
};

// A refused call must change none of the three settings. The plan at the end would miss the test
// server if "/x" had been taken, and could miss 03:00:00 exactly if the variance of 5 had been.
TEST_F(RebootTest, ConfigureRefusesBadSettingsAndKeepsTheEarlierOnes) {
  struct Case {
    std::string path;
    std::string time;
    std::string error;
  };
  for (const Case& c : {
           Case{"", "03:00:00", "unix_socket_path must be a non-empty string."},
           Case{"/x", "24:00:00",
                "reboot_time must be in HH:MM:SS format (e.g., '02:30:00'). time data "
                "'24:00:00' does not match format '%H:%M:%S'"},
           Case{"/x", "030000", ""},
           Case{"/x", "03:00", ""},
       }) {
    try {
      Reboot::configure(c.path, c.time, 5);
      FAIL() << c.time;
    } catch (const ValueError& e) {
      // An empty error text means that only the exception type is checked for this case.
      if (!c.error.empty()) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
  // The earlier settings stand: the daily plan still uses 03:00:00 on the test server.
  set_local("2026-03-02 01:00:00");
  reboot->calculate_next_reboot_datetime();
  EXPECT_EQ(stored("no_skip_check"), record("time", "2026-03-02 03:00:00"));
}

// Each case plants at most one "no_skip_check" record, files one request and checks the resulting
// field. An equal time replaces the stored request, a later one is refused with a warning, and a
// record or time that cannot be read gives way to the new request.
TEST_F(RebootTest, FilingKeepsTheEarliestRequestOfEachKind) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_no_skip;  // raw text already stored
    RebootRequest request;
    std::string field;
    std::string expected;
    std::optional<std::string> warning;
  };
  // The quarter second shows that the stored text is cut to whole seconds: the default request,
  // filed at 09:00:00.25, is stored as 09:00:02, and one without delay as 09:00:00.
  set_local("2026-03-02 09:00:00", 0.25);
  const LocalTime ten = *parse_local("2026-03-02 10:00:00");
  const LocalTime five_past = *parse_local("2026-03-02 10:05:00");
  const std::string stored_ten = record("a", "2026-03-02 10:00:00");
  std::vector<Case> cases;
  const auto add = [&cases](const char* name, std::optional<std::string> before,
                            RebootRequest request, std::string field, std::string expected,
                            std::optional<std::string> warning) {
    cases.push_back({name, std::move(before), std::move(request), std::move(field),
                     std::move(expected), std::move(warning)});
  };
  add("first", std::nullopt, {"b", ten, 0}, "no_skip_check", record("b", "2026-03-02 10:00:00"),
      std::nullopt);
  add("earlier", record("a", "2026-03-02 10:05:00"), {"b", ten, 0}, "no_skip_check",
      record("b", "2026-03-02 10:00:00"), std::nullopt);
  add("later", stored_ten, {"b", five_past, 0}, "no_skip_check", stored_ten,
      "Reboot was already scheduled at 2026-03-02 10:00:00");
  add("same second", stored_ten, {"b", ten, 0}, "no_skip_check", record("b", "2026-03-02 10:00:00"),
      std::nullopt);
  // The comparison uses the full time, not the stored text: 10:00:00.5 is later than 10:00:00 and
  // is refused, although both would be written as the same second.
  add("later fraction", stored_ten, {"b", ten + std::chrono::milliseconds(500), 0}, "no_skip_check",
      stored_ten, "Reboot was already scheduled at 2026-03-02 10:00:00");
  add("other kind", stored_ten, {"b", five_past, 0, true}, "skip_check",
      record("b", "2026-03-02 10:05:00"), std::nullopt);
  add("past due", stored_ten, {"b", *parse_local("2020-01-01 00:00:00"), 0}, "no_skip_check",
      record("b", "2020-01-01 00:00:00"), std::nullopt);
  add("unreadable", "not a record", {"b", five_past, 0}, "no_skip_check",
      record("b", "2026-03-02 10:05:00"), std::nullopt);
  add("bad time", record("a", "2026-03-02T10:00:00"), {"b", five_past, 0}, "no_skip_check",
      record("b", "2026-03-02 10:05:00"), std::nullopt);
  add("defaults", std::nullopt, {}, "no_skip_check", record("", "2026-03-02 09:00:02"),
      std::nullopt);
  add("no delay", std::nullopt, {"", std::nullopt, 0}, "no_skip_check",
      record("", "2026-03-02 09:00:00"), std::nullopt);
  // The delay is added to a given time too: 10:00:00 plus 60 seconds is stored as 10:01:00.
  add("given time and delay", std::nullopt, {"b", ten, 60}, "no_skip_check",
      record("b", "2026-03-02 10:01:00"), std::nullopt);
  for (const Case& c : cases) {
    RedisPair::get().flush_all();
    cap.clear();
    if (c.stored_no_skip) {
      store("no_skip_check", *c.stored_no_skip);
    }
    reboot->schedule_reboot(c.request);
    EXPECT_EQ(stored(c.field), c.expected) << c.name;
    // Filing one kind must leave the other kind's record untouched, even when that one is earlier.
    if (c.field == "skip_check") {
      EXPECT_EQ(stored("no_skip_check"), c.stored_no_skip) << c.name;
    }
    EXPECT_EQ(cap.contains(log::WARNING, c.warning.value_or("")), c.warning.has_value()) << c.name;
  }
  cap.clear();
  // The store still holds 10:01:00 from the last case, so this request is the earlier one. The log
  // line shows the fraction that the stored text drops.
  reboot->schedule_reboot({"b", ten + std::chrono::milliseconds(500), 0});
  EXPECT_TRUE(cap.contains(
      log::INFO, "Scheduling reboot. reason: 'b', scheduled_time: '2026-03-02 10:00:00.500000'"));
}

// Filing reads the stored time, compares and writes. If another process could write between those
// steps, a later time might overwrite an earlier one, which this test would show as a final time
// after 10:10:00.
TEST_F(RebootTest, SimultaneousFilingsFromManyProcessesKeepTheEarliest) {
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back(dcf::testing::start_child([i] {
      Reboot& r = Reboot::instance();
      for (int round = 0; round < 20; ++round) {
        // Minutes run from 10 to 49, so they need no padding. Minute 10 comes from child 0 in
        // round 0, child 4 in round 4 (28 + 12 = 40, remainder 0), child 1 in round 11 and child 5
        // in round 15.
        const int minute = 10 + (i * 7 + round * 3) % 40;
        r.schedule_reboot({"p" + std::to_string(i),
                           *parse_local("2026-03-02 10:" + std::to_string(minute) + ":00"), 0});
      }
      return 0;
    }));
  }
  // The earliest of all is filed by one child at one moment among the others.
  for (pid_t child : children) {
    EXPECT_EQ(dcf::testing::wait_child(child), 0);
  }
  const auto text = stored("no_skip_check");
  ASSERT_TRUE(text);
  // Only the time is checked: an equal time replaces the stored request, so the reason may name
  // any child that filed 10:10:00.
  EXPECT_NE(text->find("\"scheduled_time\": \"2026-03-02 10:10:00\""), std::string::npos) << *text;
}

TEST_F(RebootTest, StatusQueries) {
  EXPECT_FALSE(reboot->reboot_in_progress());
  EXPECT_EQ(reboot->reboot_status().to_json().dump(), R"({"in_progress":false,"reason":null})");
  // The raw text 5 is read back as a JSON number, so the reason need not be a string.
  store_ri.set("reboot:status", toolbox::Json("5"), {.conversion = false});
  EXPECT_TRUE(reboot->reboot_in_progress());
  EXPECT_EQ(reboot->reboot_status().to_json().dump(), R"({"in_progress":true,"reason":5})");
  // The existence of the key decides whether a reboot is in progress, so an empty reason still
  // counts as one.
  store_ri.set("reboot:status", toolbox::Json(""), {.conversion = false});
  EXPECT_TRUE(reboot->reboot_in_progress());
  EXPECT_EQ(reboot->reboot_status().to_json().dump(), R"({"in_progress":true,"reason":""})");
  // The lock taken by a holder that never learned it (its reply lost in a stalled store): the
  // answer comes while the lock still stands.
  store_ri.delete_(toolbox::Json("reboot:status"));
  store_ri.set("reboot:lock", toolbox::Json("lost"), {.conversion = false, .px = 60000});
  EXPECT_FALSE(reboot->reboot_in_progress());
  EXPECT_EQ(store_ri.exists({"reboot:lock"}), 1);
}

// Each case stores raw records, sets the clock and the two answers, runs one pass and then checks
// every visible effect. When both kinds are due, "skip_check" is taken first and the other is not
// tried.
TEST_F(RebootTest, PassesCarryOutTheFirstAllowedDueRequest) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> stored;  // field, raw record
    std::array<bool, 2> answers;
    std::string now;
    double fraction;
    std::optional<std::string> status;  // reason expected in "reboot:status"
    std::vector<int> calls;             // checks called, in order
  };
  const std::string due = "2026-03-02 03:12:05";
  const std::vector<Case> cases = {
      {"nothing stored", {}, {true, true}, due, 0.0, std::nullopt, {}},
      {"not yet due",
       {{"skip_check", record("r", due)}},
       {true, true},
       "2026-03-02 03:12:04",
       0.999,
       std::nullopt,
       {}},
      {"skip_check while a connector refuses",
       {{"skip_check", record("ocpp_cs", due)}},
       {false, false},
       due,
       0.0,
       "ocpp_cs",
       {}},
      {"refused by the first check",
       {{"no_skip_check", record("time", due)}},
       {false, true},
       due,
       0.0,
       std::nullopt,
       {0}},
      {"refused by the second check",
       {{"no_skip_check", record("time", due)}},
       {true, false},
       due,
       0.0,
       std::nullopt,
       {0, 1}},
      {"all checks agree",
       {{"no_skip_check", record("time", due)}},
       {true, true},
       due,
       0.0,
       "time",
       {0, 1}},
      {"both kinds due, one reboot",
       {{"skip_check", record("first", due)}, {"no_skip_check", record("second", due)}},
       {true, true},
       due,
       0.0,
       "first",
       {}},
      {"unreadable record left out",
       {{"skip_check", "{\"reason\": 1}"}, {"no_skip_check", record("update", due)}},
       {true, true},
       due,
       0.0,
       "update",
       {0, 1}},
  };
  for (const Case& c : cases) {
    // The flush also removes "reboot:status". Left over from a case that rebooted, it would make
    // the next pass stop at once.
    RedisPair::get().flush_all();
    tools.clear_calls();
    cap.clear();
    check_calls.clear();
    check_answers[0] = c.answers[0];
    check_answers[1] = c.answers[1];
    for (const auto& [field, text] : c.stored) {
      store(field, text);
    }
    set_local(c.now, c.fraction);
    reboot->check_reboot();
    EXPECT_EQ(check_calls, c.calls) << c.name;
    const toolbox::Json status = reboot->reboot_status().reason;
    if (c.status) {
      EXPECT_EQ(status, *c.status) << c.name;
      EXPECT_EQ(took_sigterm(), 1) << c.name;
      EXPECT_EQ(fallbacks(), 1U) << c.name;
      // The calls were cleared for this case, so the first recorded one belongs to it.
      EXPECT_EQ(tools.argvs("sudo").at(0),
                (std::vector<std::string>{"sudo", "shutdown", "-r", "+1"}));
      EXPECT_TRUE(cap.contains(log::CRITICAL, "Sending SIGTERM to main process ...")) << c.name;
    } else {
      EXPECT_TRUE(status.is_null()) << c.name;
      EXPECT_EQ(took_sigterm(), 0) << c.name;
      EXPECT_EQ(fallbacks(), 0U) << c.name;
    }
    // A request stays stored whatever became of it.
    for (const auto& [field, text] : c.stored) {
      EXPECT_EQ(stored(field), text) << c.name;
    }
    if (c.stored.empty()) {
      EXPECT_EQ(lines_from(log::INFO), std::vector<std::string>{"Checking reboot task"});
    }
    // Checks that were called without a status being set mean that one of them refused.
    const bool refused = !c.status && !c.calls.empty();
    EXPECT_EQ(cap.contains(log::WARNING,
                           "Charger can not reboot at the moment. Reboot will be scheduled later."),
              refused)
        << c.name;
    // The line is expected whenever a readable request is due, even if a check then refuses it.
    // Only the "not yet due" case has another time, one millisecond before the due second.
    EXPECT_EQ(cap.contains(log::WARNING, "System reboot was scheduled at " + due + "."),
              c.now == due && !c.stored.empty())
        << c.name;
    EXPECT_EQ(cap.contains(log::INFO, "Checking if charger can be rebooted ..."), !c.calls.empty())
        << c.name;
  }
  // The log is cleared for every case, so this and the next expectation see only the lines of the
  // last one. That case must stay last, as it both calls the checks and holds an unreadable
  // record.
  EXPECT_TRUE(cap.contains(
      log::DEBUG, "Calling check function can_reboot with args: (), kwargs: {'conn_id': 0})"));
  EXPECT_TRUE(cap.contains(log::ERROR,
                           "Reboot request 'skip_check' cannot be read (no reason or "
                           "scheduled_time): {'reason': 1}"));
}

TEST_F(RebootTest, PassDuringARebootReadsNothing) {
  store("skip_check", record("x", "2020-01-01 00:00:00"));
  store_ri.set("reboot:status", toolbox::Json("update"));
  reboot->check_reboot();
  EXPECT_EQ(cap.messages(),
            (std::vector<std::string>{"Checking reboot task", "Reboot process is ongoing"}));
  EXPECT_EQ(took_sigterm(), 0);
  // The pass ends before it takes the lock, and the exact message list above shows that it did not
  // go on to the stored request.
  EXPECT_EQ(store_ri.exists({"reboot:lock"}), 0);
}

TEST_F(RebootTest, APassThatFindsTheLockTakenLeavesTheCheckToItsHolder) {
  set_local("2026-03-02 10:00:00");
  store("skip_check", record("x", "2020-01-01 00:00:00"));
  // Taken by a holder that never learned it (its reply lost in a stalled store).
  store_ri.set("reboot:lock", toolbox::Json("lost"), {.conversion = false, .px = 60000});
  reboot->check_reboot();
  EXPECT_EQ(took_sigterm(), 0);
  EXPECT_TRUE(stored("skip_check"));
  // The pass must not remove a lock that it did not take itself.
  EXPECT_EQ(store_ri.exists({"reboot:lock"}), 1);
  // Once it is free, the next pass carries the request out.
  store_ri.delete_(toolbox::Json("reboot:lock"));
  reboot->check_reboot();
  EXPECT_EQ(took_sigterm(), 1);
}

// The status is written to the shared store and the command is recorded where the parent can see
// it, whereas the signal count belongs to the process that was signalled.
TEST_F(RebootTest, RebootInAChildStandingInForTheSupervisor) {
  const int rc = dcf::testing::run_in_child([] {
    Reboot::instance().reboot("update");
    return took_sigterm() == 1 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(reboot->reboot_status().reason, "update");
  EXPECT_TRUE(reboot->reboot_in_progress());
  EXPECT_EQ(tools.argvs("shutdown"),
            (std::vector<std::vector<std::string>>{{"shutdown", "-r", "+1"}}));
  EXPECT_EQ(took_sigterm(), 0);  // the child's own signal, not ours
}

// The configured time still counts as today at exactly 03:00:00, but half a second later the plan
// moves to the next day. The last case crosses the end of a year.
TEST_F(RebootTest, DailyPlanAroundTheConfiguredTime) {
  struct Case {
    std::string now;
    double fraction;
    std::string expected;
  };
  for (const Case& c : {Case{"2026-03-02 02:59:59", 0.0, "2026-03-02 03:00:00"},
                        Case{"2026-03-02 03:00:00", 0.5, "2026-03-03 03:00:00"},
                        Case{"2026-03-02 03:00:00", 0.0, "2026-03-02 03:00:00"},
                        Case{"2026-12-31 23:00:00", 0.0, "2027-01-01 03:00:00"}}) {
    RedisPair::get().flush_all();
    cap.clear();
    set_local(c.now, c.fraction);
    reboot->calculate_next_reboot_datetime();
    EXPECT_EQ(stored("no_skip_check"), record("time", c.expected)) << c.now;
    // The log puts the day first: "2026-03-02 03:00:00" becomes "02-03-2026 03:00:00". The last
    // piece starts at the space, so none is added.
    const std::string day_first = c.expected.substr(8, 2) + "-" + c.expected.substr(5, 2) + "-" +
                                  c.expected.substr(0, 4) + c.expected.substr(10);
    EXPECT_TRUE(cap.contains(log::INFO, "Next scheduled reboot: " + day_first + " + 0 seconds"))
        << c.now;
  }
}

TEST_F(RebootTest, DailyPlanDrawsItsDelayWithinTheVariance) {
  Reboot::configure(RedisPair::get().volatile_socket(), "03:00:00", 3600);
  set_local("2026-03-02 01:00:00");
  const LocalTime earliest = *parse_local("2026-03-02 03:00:00");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    // Without the flush, the earliest draw so far would stay stored and later draws would be
    // refused, hiding them from the test.
    RedisPair::get().flush_all();
    reboot->calculate_next_reboot_datetime();
    const std::string text = *stored("no_skip_check");
    const std::string time = text.substr(text.find("2026"), 19);
    const LocalTime due = *parse_local(time);
    EXPECT_GE(due, earliest);
    EXPECT_LE(due, earliest + std::chrono::hours(1));
    seen.insert(time);
  }
  // Twenty draws over an hour may repeat, but all being equal is practically impossible for a
  // random delay.
  EXPECT_GT(seen.size(), 1U);
  // A negative variance passes configuration and is refused only when a plan is calculated.
  Reboot::configure(RedisPair::get().volatile_socket(), "03:00:00", -1);
  EXPECT_THROW(reboot->calculate_next_reboot_datetime(), ValueError);
}

// Requests are stored as local time without an offset, so a planned time may be missing from the
// day or occur twice in it. The stored text keeps 02:30:00 in both cases, and the pass decides
// when it is due.
TEST_F(RebootTest, DaylightSavingChanges) {
  ScopedTz berlin("CET-1CEST,M3.5.0,M10.5.0/3");
  // 02:30 does not exist on 2026-03-29: due once the clock has passed it.
  Reboot::configure(RedisPair::get().volatile_socket(), "02:30:00", 0);
  set_local("2026-03-28 23:00:00");
  reboot->calculate_next_reboot_datetime();
  EXPECT_EQ(stored("no_skip_check"), record("time", "2026-03-29 02:30:00"));
  set_local("2026-03-29 01:59:59");
  reboot->check_reboot();
  EXPECT_EQ(took_sigterm(), 0);
  // One second after 01:59:59 the clock reads 03:00:00, which is already past the missing
  // 02:30:00.
  manual.advance(1.0);  // 03:00:00 summer time
  reboot->check_reboot();
  EXPECT_EQ(took_sigterm(), 1);

  // 02:30 occurs twice on 2026-10-25: due at the first.
  RedisPair::get().flush_all();
  set_local("2026-10-24 23:00:00");
  reboot->calculate_next_reboot_datetime();
  EXPECT_EQ(stored("no_skip_check"), record("time", "2026-10-25 02:30:00"));
  // Summer time is asked for explicitly, to stand just before the first 02:30:00 and not the one
  // an hour later.
  set_local("2026-10-25 02:29:59", 0.0, 1);
  reboot->check_reboot();
  EXPECT_EQ(took_sigterm(), 0);
  manual.advance(1.0);
  reboot->check_reboot();
  EXPECT_EQ(took_sigterm(), 1);
}

}  // namespace
}  // namespace dcf::system
