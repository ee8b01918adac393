/*
 * Checks which LED command the controller sends for a pilot voltage, authorisation, charge state
 * and firmware update, and how its loop caches, retries, blinks and stops. The first tests call
 * `_do()` on the test's own thread, so that one pass can be held against one expected command; the
 * later ones start the thread and wait on what has been recorded. Flags, charge, store settings
 * and `fw` are the inputs, and `calls` holds, in order, what reached the fake power stage. A
 * controller must have its tag listener subscribed before a test publishes a card read, because
 * Redis keeps no published message for later subscribers.
 */
#include "src/evse/threads/led_controller.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/stm32/stm32.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/evse/tstates/state_fixture.hpp"

namespace dcf::evse::testing {
namespace {

using dcf::testing::LogCapture;
using dcf::testing::wait_until;
using threads::LedController;
using Lines = std::vector<std::string>;

// Pilot voltages under the letter of their state, so that a row of the table can say C for 6 V.
constexpr double A = 12, B = 9, C = 6, D = 3, E = 0, F = -10;

// The controller of connector 0 on the recording fakes.
class LedControllerTest : public StateTest {
 protected:
  // The controller works on the devices, charge and flags of the base fixture, so it has to go
  // before they are torn down.
  void TearDown() override {
    led.reset();
    StateTest::TearDown();
  }

  // A new controller, its tag listener subscribed.
  void make_controller() {
    // Destroys the old controller first. The assignment below would otherwise build the new one
    // while the old still exists, and two tag listeners could be subscribed where the wait expects
    // exactly one.
    led.reset();
    led = std::make_unique<LedController>(0, wb, power_stage, *charge, fw, stop);
    // NUMSUB answers with the channel name followed by its subscriber count, hence index 1. The
    // subscription is made in the background, so the count is polled.
    ASSERT_TRUE(wait_until([] {
      return volatile_server().client().execute_command({"PUBSUB", "NUMSUB", "rfid:tags"})[1] == 1;
    }));
  }
  // The LED commands sent so far.
  Lines leds() const {
    // Keeps the order of sending and leaves out the readiness polls, which are recorded in the
    // same list.
    Lines out;
    for (const auto& call : calls.calls()) {
      if (call.starts_with("set_led(")) {
        out.push_back(call);
      }
    }
    return out;
  }
  // Waits until `n` more refresh cycles have asked for readiness.
  bool cycles(size_t n) const {
    // The target is relative to the polls already made: with 8 on record and n = 3 it waits for
    // the 11th. A pass begins with its poll, so the third new poll also proves that the two passes
    // before it are over.
    const size_t target = calls.count("poll_ready(") + n;
    return wait_until([&] { return calls.count("poll_ready(") >= target; });
  }
  static void publish_tag(const toolbox::Json& msg) { volatile_server().publish("rfid:tags", msg); }

  // The table test changes this between passes, while no controller loop is running.
  whitebeet::FirmwareUpdateStatus fw;
  // Shared with the controller: setting it ends both the loop and the tag listener.
  toolbox::Event stop;
  std::unique_ptr<LedController> led;
};

// Runs one pass per row, each from a clean state. Rows that meet several conditions at once show
// which one wins: the first has an update, an emergency flag and a running charge, and only the
// update's progress is displayed.
TEST_F(LedControllerTest, TheStateTableInItsReadOrder) {
  struct Case {
    std::string name;
    std::optional<double> cp;
    // Empty where the pass must leave the LED alone, as in D, E, F and without a pilot.
    Lines sent;
    // Whether the pass may consult the authorisation at all. Locked, started and emergency rows
    // are decided without it, and a needless question would show up as a mismatch.
    bool asks_authorisation = false;
    bool authorised = false;
    bool locked = false;
    bool started = false;
    // Left out, the state of charge stays unknown. The two rows without it behave as if it were 0:
    // that is below a maximum of 100 and gives green, but reaches a maximum of 0 and gives yellow.
    std::optional<int> soc;
    int max_soc = 100;
    std::optional<int> progress;  // a firmware update in progress
    bool evse_flag = false;
    bool ev_flag = false;
  };
  // The values follow the field order above, and the ones left out at the end keep their defaults.
  // "C max 90" thus reads: not asked, not authorised, not locked, started, SoC 42, maximum 90. It
  // expects yellow instead of blue because the maximum is below 100, with the SoC as the argument.
  const std::vector<Case> cases{
      {"update over emergency and charge",
       C,
       {"set_led(YELLOW, CHARGE, 37)"},
       false,
       true,
       false,
       true,
       42,
       100,
       37,
       true},
      {"station emergency in A",
       A,
       {"set_led(RED, BLINK, 5)"},
       false,
       true,
       false,
       false,
       {},
       100,
       {},
       true},
      {"car emergency in B",
       B,
       {"set_led(RED, BLINK, 5)"},
       false,
       true,
       false,
       false,
       {},
       100,
       {},
       false,
       true},
      {"A locked and authorised", A, {"set_led(YELLOW, ON, 0)"}, false, true, true},
      {"A authorised", A, {"set_led(WHITE, ON, 0)"}, true, true},
      {"A not authorised", A, {"set_led(CYAN, ON, 5)"}, true, false},
      {"B locked", B, {"set_led(YELLOW, ON, 0)"}, false, true, true},
      {"B not started, not authorised", B, {"set_led(CYAN, ON, 5)"}, true, false},
      {"B started, not authorised, below max",
       B,
       {"set_led(GREEN, ON, 0)"},
       false,
       false,
       false,
       true,
       50,
       100},
      {"B authorised, no SoC", B, {"set_led(GREEN, ON, 0)"}, true, true, false, false, {}, 100},
      {"B authorised, no SoC, max 0",
       B,
       {"set_led(YELLOW, ON, 0)"},
       true,
       true,
       false,
       false,
       {},
       0},
      {"B max SoC reached", B, {"set_led(YELLOW, ON, 0)"}, false, false, false, true, 80, 80},
      {"C max 100", C, {"set_led(BLUE, CHARGE, 42)"}, false, false, false, true, 42, 100},
      {"C max 90", C, {"set_led(YELLOW, CHARGE, 42)"}, false, false, false, true, 42, 90},
      {"C SoC above max", C, {"set_led(YELLOW, CHARGE, 95)"}, false, false, false, true, 95, 90},
      {"D", D, {}},
      {"E", E, {}},
      {"F", F, {}},
      {"no pilot", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes what the previous row left. The row without a pilot relies on this, since it sets no
    // voltage of its own and would otherwise inherit the one of F.
    flags.reset();
    charge->reset();
    calls.clear();
    // The store outlives the resets above, so both settings are written for each row, also where
    // they equal the defaults.
    charging_store().set_config("BASIC", "locked", c.locked ? 1 : 0, 0);
    charging_store().set_config("BASIC", "max_soc", c.max_soc, 0);
    // The authorisation follows both settings through the change listener, in order: once it
    // shows the free-charger setting toggled twice, it holds the lock setting too.
    free_charger(!c.authorised);
    free_charger(c.authorised);
    fw.in_progress = c.progress.has_value();
    fw.progress = c.progress.value_or(0);
    if (c.cp) {
      charge->set_control_pilot(*c.cp);
    }
    if (c.started) {
      charge->start();
    }
    if (c.soc) {
      charge->soc(*c.soc);
    }
    flags.evse_emergency_stop(c.evse_flag);
    flags.ev_emergency_stop(c.ev_flag);
    // A new controller starts with an empty command cache. The two emergency rows follow each
    // other with the same command, and a reused controller would not send it the second time.
    make_controller();
    // Opened after the set-up, so that the questions it records come from the single pass below.
    const LogCapture auth("Authorization", log::DEBUG);

    led->_do();

    EXPECT_EQ(leds(), c.sent);
    bool asked = false;
    for (const auto& line : auth.messages()) {
      asked = asked || line.starts_with("is_authorized");
    }
    EXPECT_EQ(asked, c.asks_authorisation);
  }
}

// A pass sends only when its command differs from the remembered one. Five equal passes give one
// command, and after the cache is emptied two more passes add just one, which makes two.
TEST_F(LedControllerTest, AnUnchangedCommandGoesOnceAndAFailedOneAgain) {
  charge->set_control_pilot(C);
  charge->soc(42);
  make_controller();
  LogCapture log("LedController", log::INFO);
  for (int i = 0; i < 5; ++i) {
    led->_do();
  }
  EXPECT_EQ(leds(), Lines{"set_led(BLUE, CHARGE, 42)"});
  led->reset_cache();
  EXPECT_EQ(led->last_led_command(), std::nullopt);
  led->_do();
  led->_do();
  EXPECT_EQ(leds().size(), 2u);

  // A failed link, a refusal, any other error: logged, not remembered, sent again.
  struct Case {
    // Null means that the call does not throw; the refusal is then expressed by a false result
    // instead.
    std::exception_ptr error;
    bool refused;
    std::string line;
  };
  const std::vector<Case> cases{
      {std::make_exception_ptr(morlan::stm32::SpiException("Error in STM32 SPI communications.")),
       false, "Error in STM32 SPI communications."},
      {nullptr, true, "LED command refused by STM32"},
      {std::make_exception_ptr(dcf::RuntimeError("bus gone")), false,
       "Unknown exception. bus gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Without this the command remembered from the previous case would match and nothing would be
    // sent that could fail.
    led->reset_cache();
    calls.clear();
    log.clear();
    if (c.error) {
      calls.fail("set_led(", c.error);
    }
    // The results are used up in order. The refused case gets false and then true; the others get
    // true twice, so for them it does not matter whether a throwing call takes one.
    power_stage.led_results = {!c.refused, true};
    led->_do();
    // The cache is filled only after the stage has accepted a command. That is what makes the next
    // pass send it again.
    EXPECT_EQ(led->last_led_command(), std::nullopt);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, log::ERROR);
    EXPECT_TRUE(log.lines()[0].message.starts_with(c.line)) << log.lines()[0].message;
    calls.clear_failures();
    led->_do();
    // The failed attempt is recorded too, so the list holds the same command twice. The
    // parentheses matter: this is the constructor taking a count and a value.
    EXPECT_EQ(leds(), Lines(2, "set_led(BLUE, CHARGE, 42)"));
    EXPECT_EQ(led->last_led_command(),
              (LedController::LedCommand{morlan::stm32::LedColor::BLUE,
                                         morlan::stm32::LedPattern::CHARGE, 42}));
  }
}

TEST_F(LedControllerTest, TheLoopWaitsForReadinessAndRetriesARefusalNextCycle) {
  charge->set_control_pilot(C);
  charge->soc(42);
  // The first three polls find the stage not ready, so no command may follow them. The fourth
  // leads to the command that is refused, the fifth to its repetition, which is accepted.
  power_stage.ready = {false, false, false, true};
  power_stage.led_results = {false, true};
  make_controller();
  const LogCapture log("LedController", log::INFO);
  led->start();
  ASSERT_TRUE(wait_until([&] { return leds().size() == 2; }));
  // Gives the loop time to send a third command by mistake; the count at the end would show it.
  ASSERT_TRUE(cycles(3));
  stop.set();
  led->join();
  const Lines all = calls.calls();
  const Lines expected_start{"poll_ready()",
                             "poll_ready()",
                             "poll_ready()",
                             "poll_ready()",
                             "set_led(BLUE, CHARGE, 42)",
                             "poll_ready()",
                             "set_led(BLUE, CHARGE, 42)",
                             "poll_ready()"};
  // Guards the iterator arithmetic below. Only the beginning is compared, because the number of
  // later polls depends on timing.
  ASSERT_GE(all.size(), expected_start.size());
  EXPECT_EQ(Lines(all.begin(), all.begin() + expected_start.size()), expected_start);
  EXPECT_EQ(leds().size(), 2u);
  EXPECT_EQ(log.messages(), (Lines{"Starting LedController thread", "LED command refused by STM32",
                                   "LedController finished"}));
}

// Each card read adds two commands, the blink and the display that replaces it, so the count goes
// 1, 3, 5. Both cards are unregistered, which shows that the colour follows 'local': green for
// true, red for false.
TEST_F(LedControllerTest, ACardReadBlinksAndTheDisplayComesBack) {
  charge->set_control_pilot(C);
  charge->soc(42);
  make_controller();
  led->start();
  // The display must be out before the card is read, or the order of the commands would not be
  // fixed.
  ASSERT_TRUE(wait_until([&] { return leds().size() == 1; }));
  publish_tag({{"tag_id", "04a23b1c"}, {"registered", false}, {"local", true}});
  ASSERT_TRUE(wait_until([&] { return leds().size() == 3; }));
  publish_tag({{"tag_id", "04a23b1c"}, {"registered", false}, {"local", false}});
  ASSERT_TRUE(wait_until([&] { return leds().size() == 5; }));
  EXPECT_EQ(leds(), (Lines{"set_led(BLUE, CHARGE, 42)", "set_led(GREEN, BLINK, 1)",
                           "set_led(BLUE, CHARGE, 42)", "set_led(RED, BLINK, 1)",
                           "set_led(BLUE, CHARGE, 42)"}));

  // With no command of the table, the blink stays; a malformed read changes nothing.
  charge->reset();
  calls.clear();
  const LogCapture log("LedController", log::INFO);
  publish_tag({{"tag_id", "04a23b1c"}, {"registered", false}, {"local", true}});
  ASSERT_TRUE(wait_until([&] { return leds().size() == 1; }));
  publish_tag(toolbox::Json::array({1, 2}));
  publish_tag({{"tag_id", "04a23b1c"}});
  // One line for the good read and two for each malformed one, its receipt and its rejection: 1 +
  // 2 + 2 = 5.
  ASSERT_TRUE(wait_until([&] { return log.messages().size() == 5; }));
  ASSERT_TRUE(cycles(3));
  EXPECT_EQ(leds(), Lines{"set_led(GREEN, BLINK, 1)"});
  EXPECT_EQ(
      log.messages(),
      (Lines{"Processing tag read. Got message: {'tag_id': '04a23b1c', 'registered': False, "
             "'local': True}",
             "Processing tag read. Got message: [1, 2]", "Tag read without 'local' entry ignored",
             "Processing tag read. Got message: {'tag_id': '04a23b1c'}",
             "Tag read without 'local' entry ignored"}));
  stop.set();
  led->join();
}

// Sets the stop event from inside its first LED command.
class StoppingStage : public dcf::testing::FakePowerStage {
 public:
  // Records into the fixture's own call list, so polls and commands stay in one sequence.
  StoppingStage(dcf::testing::DeviceCalls& calls, toolbox::Event& stop)
      : FakePowerStage(calls), _stop(stop) {}
  // Sets the event before passing the call on, so the stop reliably falls in the middle of a pass,
  // without depending on timing.
  bool set_led(morlan::stm32::LedColor color, morlan::stm32::LedPattern pattern, int arg) override {
    _stop.set();
    return FakePowerStage::set_led(color, pattern, arg);
  }

 private:
  toolbox::Event& _stop;
};

TEST_F(LedControllerTest, TheStopEndsTheLoopAndTheTagListener) {
  auto listeners = [] {
    return volatile_server().client().execute_command({"PUBSUB", "NUMSUB", "rfid:tags"})[1];
  };
  // Set before the start: no cycle.
  make_controller();
  // The loop looks at the event before its first poll, so not even one readiness request is made.
  stop.set();
  led->start();
  led->join();
  EXPECT_EQ(calls.count("poll_ready("), 0u);
  // The controller still exists here, so it is the event and not the destructor that ended the
  // subscription.
  EXPECT_TRUE(wait_until([&] { return listeners() == 0; }));

  // Set during a cycle: the cycle completes (its command is remembered) and no other follows.
  stop.clear();
  calls.clear();
  charge->set_control_pilot(B);
  charge->start();
  StoppingStage stage(calls, stop);
  // Declared after the stage it uses, and therefore destroyed before it. The first controller's
  // listener has already gone, so the count of one below belongs to this one.
  LedController stopping(0, wb, stage, *charge, fw, stop);
  ASSERT_TRUE(wait_until([&] { return listeners() == 1; }));
  stopping.start();
  stopping.join();
  // One poll and one command: the pass in which the stop arrived is finished and no second one
  // begins.
  EXPECT_EQ(calls.calls(), (Lines{"poll_ready()", "set_led(GREEN, ON, 0)"}));
  EXPECT_TRUE(stopping.last_led_command().has_value());
  EXPECT_TRUE(wait_until([&] { return listeners() == 0; }));
}

}  // namespace
}  // namespace dcf::evse::testing
