#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/stm32/stm32.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/evse/evse/evse_fixture.hpp"
#include "toolbox/stop_event_thread.hpp"

namespace dcf::evse::testing {
namespace {

using dcf::testing::LogCapture;
using Lines = std::vector<std::string>;

// A worker that waits for the process's stop event, under a class name of its own.
class Waiter : public toolbox::StopEventThread {
 public:
  Waiter(std::string name, toolbox::Event& stop_event)
      : StopEventThread(std::move(name), {}, &stop_event) {}

 protected:
  void run() override { _stop_event.wait(); }
};

class StopSequenceTest : public EvseTest {};

// The workers in table order: one with a stop of its own, one started without, one never
// started (a stop during start-up).
TEST_F(StopSequenceTest, WorkersAskedThenWaitedForInTableOrderThenTheDriverStopped) {
  toolbox::Event& stop_event = EvseTestAccess::stop_event(*evse);
  toolbox::ThreadTable& table = EvseTestAccess::threads(*evse);
  table.emplace<Waiter>("first", true, "FirstThread", stop_event);
  table.emplace<Waiter>("second", false, "SecondThread", stop_event);
  table.emplace<Waiter>("third", false, "ThirdThread", stop_event);
  for (auto* entry : {&table.entries()[0], &table.entries()[1]}) {
    entry->thread->start();
    entry->started = true;
  }
  calls.clear();
  const LogCapture log("Evse-0", log::DEBUG);
  EvseTestAccess::signal_handler(*evse, SIGTERM);
  EXPECT_EQ(log.messages(),
            (Lines{"Received SIGTERM. Stopping process gracefully ...",
                   "Calling FirstThread thread stop method ...",
                   "Waiting for FirstThread to stop ...", "FirstThread thread has stopped",
                   "Waiting for SecondThread to stop ...", "SecondThread thread has stopped"}));
  EXPECT_TRUE(stop_event.is_set());
  EXPECT_FALSE(table.entries()[0].thread->is_alive());
  EXPECT_FALSE(table.entries()[1].thread->is_alive());
  EXPECT_EQ(calls.calls(), Lines{"stop()"});
}

TEST_F(StopSequenceTest, AfterAStopOutsideIdleEachRestingCommandIsTriedWhateverFails) {
  struct Case {
    std::string state;
    std::string failing;  // prefix of the call that throws
    Lines rest;
    Lines errors;
  };
  const Lines all{"set_current(0.000000)", "set_voltage(0.000000)", "set_state(35)"};
  const std::vector<Case> cases{
      {"TIdle", "", {}, {}},
      {"T7", "", all, {}},
      {"T7",
       "set_current(",
       {"set_current(0.000000)", "set_current(0.000000)", "set_current(0.000000)",
        "set_voltage(0.000000)", "set_state(35)"},
       {"End of the charging process: the power stage's current set-point stays "
        "unacknowledged"}},
      {"T7",
       "set_state(35",
       {"set_current(0.000000)", "set_voltage(0.000000)", "set_state(35)", "set_state(35)",
        "set_state(35)"},
       {"End of the charging process: the power stage's state stays unacknowledged"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + " " + c.failing);
    EvseTestAccess::switch_to(*evse, c.state);
    calls.clear_failures();
    if (!c.failing.empty()) {
      calls.fail(c.failing, std::make_exception_ptr(dcf::RuntimeError("link down")));
    }
    calls.clear();
    const LogCapture log("Evse-0", log::ERROR);
    const LogCapture output_log("PowerOutput", log::ERROR);
    EvseTestAccess::finish(*evse);
    EXPECT_EQ(calls.calls(), c.rest);
    Lines errors;
    for (const LogCapture* capture : {&output_log, &log}) {
      for (const auto& line : capture->messages()) {
        errors.push_back(line.substr(0, line.find('\n')));
      }
    }
    EXPECT_EQ(errors, c.errors);
  }
}

// A stop in a charge while the power stage stays silent: the zeros go again for the stop's
// patience and no longer, then the stage is held in reset; the charge is closed at once (counted
// at its last sample until then, its end there), and no further try of the zeros or the rest
// holds the end of the process. A stage without a reset line to hold leaves its zero owed for the
// supervisor and the next start.
TEST_F(StopSequenceTest, AStopWithASilentStageClosesTheChargeWithinThePatienceThenHoldsTheReset) {
  for (const bool resettable : {true, false}) {
    SCOPED_TRACE(resettable ? "held in reset" : "no reset line");
    EvseTestAccess::switch_to(*evse, "T7");
    Charge& record = EvseTestAccess::charge(*evse);
    record.reset();
    record.session_id(resettable ? "0a1b2c3d4e5f6071" : "0a1b2c3d4e5f6072");
    record.start();
    record.register_measures(400.0, 100.0);
    EvseTestAccess::output(*evse).rearm();
    stage.owes_zero = true;
    stage.resettable = resettable;
    stage.in_reset = false;
    calls.fail("set_current(", std::make_exception_ptr(morlan::stm32::SpiException("silent")));
    // Each try on the silent link takes a tenth of a second.
    clock.on_sleep([&] { clock.advance(0.1); });
    const double begun = clock.monotonic();
    calls.clear();
    const LogCapture log("Evse-0", log::WARNING);
    const LogCapture output_log("PowerOutput", log::ERROR);
    EvseTestAccess::signal_handler(*evse, SIGTERM);
    const double stopped_after = clock.monotonic() - begun;
    EXPECT_NEAR(stopped_after, PowerOutput::STOP_ZERO_PATIENCE, 0.15);
    EXPECT_TRUE(record.closed());
    // 36 kWh an hour for the patience.
    EXPECT_NEAR(record.get_energy(), 40000.0 * stopped_after / 3600, 0.5);
    EXPECT_EQ(record.charge_end(), utc_now());
    const auto zeros = calls.calls();
    EXPECT_GT(zeros.size(), 4u);
    EXPECT_EQ(std::count(zeros.begin(), zeros.end(), "hold_in_reset()"), 1);
    EXPECT_EQ(stage.held_in_reset(), resettable);
    calls.clear();
    EvseTestAccess::finish(*evse);
    clock.on_sleep({});
    calls.clear_failures();
    // No zeros or rest tried again; a stage that owes its zero still is tried once more for
    // the reset.
    EXPECT_EQ(calls.calls(), resettable ? Lines{} : Lines{"hold_in_reset()"});
    const std::string held_line =
        "Stop of the charging process: the power stage has not taken its zero within 1.2 s: held "
        "in reset, it drives no output until the next start.";
    const Lines errors = output_log.messages();
    EXPECT_EQ(std::any_of(errors.begin(), errors.end(),
                          [&](const std::string& line) { return line.starts_with(held_line); }),
              resettable)
        << ::testing::PrintToString(errors);
    EXPECT_EQ(log.contains(log::WARNING,
                           "The power stage has not taken its zero: it is left owed to the "
                           "supervisor and to the next start"),
              !resettable);
  }
}

}  // namespace
}  // namespace dcf::evse::testing
