/*
 * Steps the charging state machine on the test's own thread and checks the states it reaches and
 * the calls made on the way. The first two tests place it in a state with switch_to and then run
 * it pass by pass, so progress is counted in passes, not in time. The last one runs no passes: it
 * only switches, while a second thread reads the state's name.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/evse/evse/evse_fixture.hpp"

namespace dcf::evse::testing {
namespace {

using dcf::testing::LogCapture;
using threads::EmergencyType;
using Lines = std::vector<std::string>;

class StateWalkTest : public EvseTest {};

TEST_F(StateWalkTest, WalksCountedInPasses) {
  struct Case {
    std::string from;
    std::function<void()> prepare;
    std::string first_call;  // the call of the first pass that starts the walk
    std::string to;
    int passes;  // after the first
  };
  const std::vector<Case> cases{
      {"T6", nullptr, "set_state(6)", "T10", 4},
      {"T13", [this] { EvseTestAccess::charge(*evse).set_control_pilot(9.0); }, "set_state(14)",
       "T16", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    // T6 has no preparation, and calling its empty std::function would throw
    // std::bad_function_call.
    if (c.prepare) {
      c.prepare();
    }
    EvseTestAccess::switch_to(*evse, c.from);
    const Pass first = pass();
    EXPECT_EQ(first.calls, Lines{c.first_call});
    // Capturing begins after the first pass, so only later passes count: from T6, "Running T10"
    // has to appear on the fourth.
    const LogCapture target(c.to, log::INFO);
    EXPECT_EQ(passes_until([&] { return target.contains(log::INFO, "Running " + c.to); }),
              c.passes);
  }
}

TEST_F(StateWalkTest, EvEmergencyInT10) {
  EvseTestAccess::switch_to(*evse, "T10");
  workers.emergency = EmergencyType::EV;
  const Pass emergency = pass();
  EXPECT_EQ(emergency.lines, (Lines{"EV emergency detected", "Switching to state T18"}));
  // Counted rather than compared whole, so the pass may make other calls too, but the state goes
  // out exactly once.
  EXPECT_EQ(std::count(emergency.calls.begin(), emergency.calls.end(), "set_state(18)"), 1);
  EXPECT_EQ(evse->tstate(), "T18");
  const Pass next = pass();
  ASSERT_FALSE(next.lines.empty());
  EXPECT_EQ(next.lines.front(), "Switching to state T25");
  EXPECT_EQ(next.calls.front(), "set_current_state(T25)");
}

TEST_F(StateWalkTest, StateNameReadFromAnotherThreadDuringSwitches) {
  // The reader can run before the first switch, hence NoneType.
  const std::set<std::string> valid{"NoneType", "T7", "T8", "T9"};
  const LogCapture quiet("Evse-0", log::WARNING);
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::atomic<long> invalid{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (valid.count(std::string(evse->tstate())) == 0) {
        invalid.fetch_add(1);
      }
      reads.fetch_add(1);
    }
  });
  // Switching waits for a first read, so that the two threads overlap. On a timeout the reader is
  // joined before FAIL returns, as destroying a joinable std::thread terminates the program.
  if (!dcf::testing::wait_until([&] { return reads.load() > 0; })) {
    done = true;
    reader.join();
    FAIL() << "the reader did not start";
  }
  const char* names[] = {"T7", "T8", "T9"};
  for (int i = 0; i < 5000; ++i) {
    // The index cycles 0, 1, 2, so each switch after the first changes the name.
    EvseTestAccess::switch_to(*evse, names[i % 3]);
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(invalid.load(), 0);
}

}  // namespace
}  // namespace dcf::evse::testing
