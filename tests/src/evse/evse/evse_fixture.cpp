/*
 * Runs a real Evse on fake devices, one main-loop iteration at a time. SetUp wires in the fakes,
 * pass() gathers one iteration's log lines and device calls, and scripted_state() supplies a state
 * whose step the test writes. That script is held in file-level variables, so one is in force at a
 * time.
 */
#include "tests/src/evse/evse/evse_fixture.hpp"

#include <utility>

#include "tests/fixtures/log_capture.hpp"

namespace dcf::evse::testing {

namespace {

dcf::testing::DeviceCalls* script_calls = nullptr;
StateScript the_script;

class ScriptedState : public tstates::TBase {
 public:
  explicit ScriptedState(const tstates::StateArgs& args) : TBase(args, "TScript") {}

 protected:
  void _do() override {
    script_calls->record("TScript.step()");
    // With an empty script _next_state stays as it was.
    if (the_script) {
      the_script(_next_state);
    }
  }
};

const tstates::StateClass scripted_class{
    "TScript", [](const tstates::StateArgs& args) -> std::unique_ptr<tstates::TBase> {
      return std::make_unique<ScriptedState>(args);
    }};

std::string first_line(const std::string& text) {
  // Without a newline, find gives npos and substr keeps the whole text.
  return text.substr(0, text.find('\n'));
}

}  // namespace

const tstates::StateClass& scripted_state(dcf::testing::DeviceCalls& calls, StateScript script) {
  script_calls = &calls;
  // Read when the step runs, so a later call also changes a TScript state already entered.
  the_script = std::move(script);
  return scripted_class;
}

void EvseTest::SetUp() {
  StateTest::SetUp();
  Evse::Parts parts{
      dcf::testing::RedisPair::get().volatile_socket(),
      [this](whitebeet::WhitebeetFlags& module_flags) -> std::unique_ptr<comm_module::CommModule> {
        return std::make_unique<dcf::testing::FakeCommModule>(module_flags, calls);
      }};
  evse = std::make_unique<Evse>(stage, 0, std::move(parts));
  EvseTestAccess::make_charge(*evse);
  EvseTestAccess::bind(*evse, &workers, &workers);
}

void EvseTest::TearDown() {
  // Destroyed while the stage and workers it points to still exist.
  evse.reset();
  the_script = nullptr;
  StateTest::TearDown();
}

EvseTest::Pass EvseTest::pass() {
  calls.clear();
  clock.clear_sleeps();
  const dcf::testing::LogCapture log("Evse-0", log::INFO);
  EvseTestAccess::iterate(*evse);
  Pass result;
  for (const auto& line : log.lines()) {
    result.lines.push_back(first_line(line.message));
    if (line.level >= log::ERROR) {
      result.errors.push_back(result.lines.back());
    }
  }
  result.calls = calls.calls();
  return result;
}

int EvseTest::passes_until(const std::function<bool()>& done, int limit) {
  for (int n = 1; n <= limit; ++n) {
    EvseTestAccess::iterate(*evse);
    // Checked only after an iteration, so the smallest count is 1; -1 means the limit ran out.
    if (done()) {
      return n;
    }
  }
  return -1;
}

}  // namespace dcf::evse::testing
