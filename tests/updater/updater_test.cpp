#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "redis_utils/redis_interface.hpp"
#include "system/reboot.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/updater/probe_step.hpp"
#include "tests/updater/step_world.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace dcf::updater {
namespace {

using dcf::testing::RedisPair;
using testing::ProbeStep;
using testing::StepLog;
using testing::StepWorld;
using toolbox::Json;
namespace lv = dcf::log;

constexpr std::string_view HASH = "reboot:next_reboot";

// What a step of a case does.
enum class Does { Nothing, AskReboot, Fail, AskThenFail, AskThenWithdraw };

TEST(UpdaterTest, RunsEveryStepAndAsksForOneRebootWhenAnyNeedsIt) {
  struct Case {
    std::string name;
    std::vector<Does> steps;
    std::string reboot_line;
    bool requested;
    bool stored_earlier = false;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, "0 updates(s) requiring reboot: []", false},
      {"every step fails",
       {Does::Fail, Does::AskThenFail, Does::Fail},
       "0 updates(s) requiring reboot: []",
       false},
      {"request withdrawn", {Does::AskThenWithdraw}, "0 updates(s) requiring reboot: []", false},
      {"three ask",
       {Does::AskReboot, Does::Nothing, Does::AskReboot, Does::AskThenFail, Does::AskReboot},
       "3 updates(s) requiring reboot: ['Step0', 'Step2', 'Step4']",
       true},
      {"an earlier request is kept",
       {Does::AskReboot},
       "1 updates(s) requiring reboot: ['Step0']",
       true,
       true},
  };
  system::Reboot::configure(RedisPair::get().volatile_socket(), "03:00:00", 0);
  redis_utils::RedisInterface ri(RedisPair::get().volatile_socket());
  const std::string earlier = R"({"reason": "time", "scheduled_time": "2001-02-03 04:05:06"})";
  StepWorld world;
  for (const Case& c : cases) {
    RedisPair::get().flush_all();
    if (c.stored_earlier) {
      ri.hset(HASH, std::string_view("no_skip_check"), Json(earlier), {.conversion = false});
    }
    std::vector<std::unique_ptr<Update>> steps;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Does does = c.steps[i];
      steps.push_back(std::make_unique<ProbeStep>(
          "Step" + std::to_string(i), world.args(), [does](ProbeStep& s) {
            if (does != Does::Nothing && does != Does::Fail) {
              s.ask_reboot();
            }
            if (does == Does::AskThenWithdraw) {
              s.ask_reboot(false);
            }
            if (does == Does::Fail || does == Does::AskThenFail) {
              throw RuntimeError("no");
            }
          }));
    }
    StepLog log("Updater");
    dcf::testing::LogCapture reboot_log("Reboot");
    Updater updater;
    updater.set_updates(std::move(steps));
    updater.update();

    const auto lines = log.all();
    ASSERT_EQ(lines.size(), 3u) << c.name;
    EXPECT_EQ(lines[0], (StepLog::Line{lv::INFO, "Applying " + std::to_string(c.steps.size()) +
                                                     " update(s) ..."}))
        << c.name;
    EXPECT_EQ(lines[1].first, lv::INFO);
    EXPECT_TRUE(
        std::regex_match(lines[1].second, std::regex(R"(All updates applied \(\d+\.\d{3}s\.\))")))
        << lines[1].second;
    EXPECT_EQ(lines[2], (StepLog::Line{lv::WARNING, c.reboot_line})) << c.name;
    for (const auto& step : updater.updates()) {
      EXPECT_TRUE(step->success().has_value()) << c.name;
    }

    const redis_utils::Dict stored = ri.hgetall(HASH);
    if (!c.requested) {
      EXPECT_TRUE(stored.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(stored.size(), 1u) << c.name;
    EXPECT_EQ(stored[0].first, "no_skip_check") << c.name;
    if (c.stored_earlier) {
      EXPECT_EQ(stored[0].second, toolbox::parse_json(earlier)) << c.name;
      EXPECT_TRUE(
          reboot_log.contains(lv::WARNING, "Reboot was already scheduled at 2001-02-03 04:05:06"));
    } else {
      EXPECT_EQ(stored[0].second["reason"], "update") << c.name;
    }
  }
}

}  // namespace
}  // namespace dcf::updater
