#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "redis_utils/redis_interface.hpp"
#include "system/reboot.hpp"
#include "tests/fixtures/files.hpp"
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
namespace fs = std::filesystem;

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
    fs::remove(world.sys("/home/pi/.data/update_reboot"));  // each case a first start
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
    Updater updater(
        {.reboot_mark = world.sys("/home/pi/.data/update_reboot"), .system_root = world.root()});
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

// A start that asked for a reboot and ended before it was carried out (the request lived in the
// volatile store only) leaves the mark: the next start in the same boot asks once more; the first
// start after a reboot drops the mark and asks nothing.
TEST(UpdaterTest, ARebootStillDueIsAskedAgainUntilTheBootIdChanges) {
  system::Reboot::configure(RedisPair::get().volatile_socket(), "03:00:00", 0);
  redis_utils::RedisInterface ri(RedisPair::get().volatile_socket());
  StepWorld world;
  const std::string mark = "/home/pi/.data/update_reboot";
  const auto boot = [&](const char* id) { world.put("/proc/sys/kernel/random/boot_id", id); };
  struct Start {
    std::string name;
    std::optional<std::string> boot_id;  // none: the boot id cannot be read
    bool step_asks;
    bool requested;
    std::vector<std::string> lines;  // the runner's lines after its first three
    std::optional<std::string> mark_after;
  };
  const std::string due =
      "The reboot asked for by an earlier start has not happened yet: ['Install']";
  const std::vector<Start> starts = {
      {"an install asks", "b-1\n", true, true, {}, R"({"boot_id": "b-1", "updates": ["Install"]})"},
      {"ended before the reboot",
       "b-1\n",
       false,
       true,
       {due},
       R"({"boot_id": "b-1", "updates": ["Install"]})"},
      {"still not rebooted, a second install asks",
       "b-1\n",
       true,
       true,
       {due},
       R"({"boot_id": "b-1", "updates": ["Install"]})"},
      {"rebooted",
       "b-2\n",
       false,
       false,
       {"The reboot that earlier start-up updates asked for has happened"},
       std::nullopt},
      {"nothing marked", "b-2\n", false, false, {}, std::nullopt},
      {"no boot id, an install asks",
       std::nullopt,
       true,
       true,
       {},
       R"({"boot_id": null, "updates": ["Install"]})"},
      {"cannot tell: asked once more",
       std::nullopt,
       false,
       true,
       {"Cannot tell whether the system rebooted since the reboot mark was written: asking for "
        "the reboot once more",
        due},
       std::nullopt},
      {"and not again", std::nullopt, false, false, {}, std::nullopt},
  };
  for (const Start& start : starts) {
    RedisPair::get().flush_all();  // the volatile store does not outlive the program
    if (start.boot_id) {
      boot(start.boot_id->c_str());
    } else {
      fs::remove(world.sys("/proc/sys/kernel/random/boot_id"));
    }
    std::vector<std::unique_ptr<Update>> steps;
    const bool asks = start.step_asks;
    steps.push_back(std::make_unique<ProbeStep>("Install", world.args(),
                                                [asks](ProbeStep& s) { s.ask_reboot(asks); }));
    StepLog log("Updater");
    dcf::testing::LogCapture reboot_log("Reboot");
    Updater updater({.reboot_mark = world.sys(mark), .system_root = world.root()});
    updater.set_updates(std::move(steps));
    updater.update();

    // The runner's lines but for the three it writes at every start.
    std::vector<std::string> lines;
    for (const auto& [level, text] : log.all()) {
      if (!text.starts_with("Applying ") && !text.starts_with("All updates applied") &&
          text.find(" updates(s) requiring reboot: ") == std::string::npos) {
        lines.push_back(text);
      }
    }
    EXPECT_EQ(lines, start.lines) << start.name;
    const redis_utils::Dict stored = ri.hgetall(HASH);
    EXPECT_EQ(stored.size(), start.requested ? 1u : 0u) << start.name;
    if (start.requested && !stored.empty()) {
      EXPECT_EQ(stored[0].second["reason"], "update") << start.name;
    }
    // Asked once however many reasons there are.
    const auto scheduled = reboot_log.messages();
    EXPECT_EQ(std::count_if(scheduled.begin(), scheduled.end(),
                            [](const std::string& m) {
                              return m.starts_with("Scheduling reboot. reason: 'update'");
                            }),
              start.requested ? 1 : 0)
        << start.name;
    const std::optional<std::string> kept = world.bytes(mark);
    EXPECT_EQ(kept ? std::optional<Json>(toolbox::parse_json(*kept)) : std::nullopt,
              start.mark_after ? std::optional<Json>(toolbox::parse_json(*start.mark_after))
                               : std::nullopt)
        << start.name;
  }
  // A mark that does not read is honoured once too, then dropped.
  world.put(mark, "{not json");
  boot("b-3\n");
  RedisPair::get().flush_all();
  StepLog log("Updater");
  Updater updater({.reboot_mark = world.sys(mark), .system_root = world.root()});
  updater.update();
  EXPECT_EQ(ri.hgetall(HASH).size(), 1u);
  EXPECT_FALSE(world.bytes(mark));
  EXPECT_TRUE(
      log.all().at(2).second.starts_with("The reboot mark of an earlier start does not read: "));

  // One that others can write is not believed (its boot id would tell that the reboot has
  // happened): honoured once, and kept aside as it was.
  const std::string planted = R"({"boot_id": "b-2", "updates": ["Install"]})";
  world.put(mark, planted, 0666);
  RedisPair::get().flush_all();
  std::vector<std::unique_ptr<Update>> steps;
  steps.push_back(std::make_unique<ProbeStep>("Install", world.args(),
                                              [](ProbeStep& s) { s.ask_reboot(false); }));
  Updater planted_on({.reboot_mark = world.sys(mark), .system_root = world.root()});
  planted_on.set_updates(std::move(steps));
  planted_on.update();
  EXPECT_EQ(ri.hgetall(HASH).size(), 1u);
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(world.sys(mark).parent_path())) {
    if (entry.path().filename().string().starts_with("update_reboot.unread-")) {
      aside.push_back(dcf::testing::read_file(entry.path()));
    }
  }
  EXPECT_EQ(aside.size(), 2u);  // the one that did not read, and this one
  EXPECT_NE(std::find(aside.begin(), aside.end(), planted), aside.end());
  EXPECT_FALSE(world.bytes(mark));
}

}  // namespace
}  // namespace dcf::updater
