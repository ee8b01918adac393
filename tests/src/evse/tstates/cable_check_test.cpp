#include <gtest/gtest.h>

#include "src/evse/comm_module/warning.hpp"
#include "src/evse/tstates/state_table.hpp"
#include "src/evse/tstates/t3.hpp"
#include "src/evse/tstates/t4.hpp"
#include "src/evse/tstates/t5.hpp"
#include "src/evse/tstates/t6.hpp"
#include "tests/src/evse/tstates/state_fixture.hpp"

namespace dcf::evse::testing {
namespace {

using Lines = std::vector<std::string>;

class CableCheckTest : public StateTest {};

TEST_F(CableCheckTest, CountedRequestsMoveAStateAtItsFirstStep) {
  struct Case {
    std::string state;
    int sub_id;
    Lines calls;  // of the step
    std::string next;
  };
  const std::vector<Case> cases{
      {"T3", 0x87, {}, "T4"},
      {"T4", 0x88, {"set_state(5)"}, "T5"},
      {"T5", 0x89, {}, "T6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    framing::MessageCounter::instance().reset();
    auto waiting = tstates::get_state_class(std::string_view(c.state))
                       .make({wb, power_stage, *output, *charge, 0});
    calls.clear();
    for (int pass = 0; pass < 5; ++pass) {
      waiting->step();
    }
    EXPECT_EQ(waiting->next_state(), c.state);
    EXPECT_EQ(calls.calls(), Lines{});

    // Counted earlier in the session (twice): the next state's first step moves on.
    count(c.sub_id, 2);
    auto counted = tstates::get_state_class(std::string_view(c.state))
                       .make({wb, power_stage, *output, *charge, 0});
    calls.clear();
    counted->step();
    EXPECT_EQ(counted->next_state(), c.next);
    EXPECT_EQ(calls.calls(), c.calls);
  }
}

TEST_F(CableCheckTest, T4ReportsTheCableCheckAfterPublishingTheFlags) {
  redis_utils::PubSub sub = confirmed_subscription(volatile_server(), "whitebeet-flag-change");
  flags.status(whitebeet::EvseStatus::ISOLATION_MONITORING_ACTIVE);
  auto t4 = make<tstates::T4>();
  EXPECT_EQ(calls.calls(), Lines{"v2gEvseSetCableCheckFinished(True)"});
  EXPECT_EQ(flags.isolation_level(), whitebeet::IsolationLevel::VALID);
  EXPECT_EQ(flags.status(), whitebeet::EvseStatus::READY);
  const auto messages = next_messages(sub, 3);
  ASSERT_EQ(messages.size(), 3u);
  const auto second = toolbox::Json::parse(messages[1]);
  const auto third = toolbox::Json::parse(messages[2]);
  EXPECT_EQ(second["isolation_level"], 1);
  EXPECT_EQ(second["status"], 4);
  EXPECT_EQ(third["isolation_level"], 1);
  EXPECT_EQ(third["status"], 0);
}

TEST_F(CableCheckTest, ARefusedCableCheckReportEndsT4sConstruction) {
  redis_utils::PubSub sub = confirmed_subscription(volatile_server(), "whitebeet-flag-change");
  calls.fail("v2gEvseSetCableCheckFinished", std::make_exception_ptr(comm_module::Warning(
                                                 "Module did not accept command mod_id: 39, "
                                                 "sub_id: 109, return code: 4")));
  EXPECT_THROW(make<tstates::T4>(), comm_module::Warning);
  EXPECT_EQ(next_messages(sub, 2).size(), 2u);
  EXPECT_EQ(flags.status(), whitebeet::EvseStatus::READY);
}

TEST_F(CableCheckTest, TheHandOverNamesItsSuccessorsAtOnce) {
  const std::vector<std::pair<std::string, std::string>> walk{
      {"T6", "T7"}, {"T7", "T8"}, {"T8", "T9"}, {"T9", "T10"}};
  power_stage.set_state_result = false;  // not looked at
  for (const auto& [state, next] : walk) {
    auto s = tstates::get_state_class(std::string_view(state))
                 .make({wb, power_stage, *output, *charge, 0});
    s->step();
    EXPECT_EQ(s->next_state(), next) << state;
  }
  EXPECT_EQ(calls.calls(), Lines{"set_state(6)"});
}

}  // namespace
}  // namespace dcf::evse::testing
