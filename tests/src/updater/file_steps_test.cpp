#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/updater/updates/update_boot_conf.hpp"
#include "tests/updater/step_world.hpp"
#include "updater/updates/update_udev_rules.hpp"

namespace dcf::morlan::updater {
namespace {

using dcf::updater::Update;
using dcf::updater::UpdateArgs;
using dcf::updater::UpdateUdevRules;
using dcf::updater::testing::StepLog;
using dcf::updater::testing::StepWorld;
using Lines = std::vector<StepLog::Line>;
namespace lv = dcf::log;

// One step that keeps a system file equal to a shipped one.
struct FileStep {
  std::string name;
  std::string installed;  // the system file
  std::string shipped;    // below the resource root
  mode_t mode;
  std::function<std::unique_ptr<Update>(UpdateArgs)> make;
  // The step's own lines when the texts are equal or differ (besides "Running ...").
  std::function<Lines(const std::string& shipped_path, bool equal)> lines;
};

const std::vector<FileStep>& file_steps() {
  static const std::vector<FileStep> steps = {
      {"UpdateBootConf", "/boot/config.txt", "update_boot_conf/config.txt", 0755,
       [](UpdateArgs a) { return std::make_unique<UpdateBootConf>(std::move(a)); },
       [](const std::string& shipped, bool equal) {
         Lines lines{{lv::DEBUG,
                      "Comparing current boot config file '/boot/config.txt' and new "
                      "file '" +
                          shipped + "'"}};
         if (equal) {
           lines.push_back({lv::INFO, "Boot config file is correct"});
         } else {
           lines.push_back({lv::INFO, "Boot config file will be updated"});
           lines.push_back({lv::INFO, "Creating '/boot/config.txt' with permissions '755'"});
         }
         return lines;
       }},
      {"UpdateUdevRules", "/etc/udev/rules.d/990-faxon_custom.rules",
       "update_udev_rules/990-faxon_custom.rules", 0644,
       [](UpdateArgs a) { return std::make_unique<UpdateUdevRules>(std::move(a)); },
       [](const std::string&, bool equal) {
         return equal ? Lines{{lv::INFO,
                               "Udev file /etc/udev/rules.d/990-faxon_custom.rules is correct"}}
                      : Lines{{lv::WARNING, "Updating udev rules ..."}};
       }},
  };
  return steps;
}

enum class Outcome { Equal, Installs, Fails };

TEST(FileStepsTest, InstalledAndShippedTexts) {
  struct Case {
    std::string name;
    std::optional<std::string> installed;
    std::optional<std::string> shipped;
    Outcome boot;
    Outcome udev;
    // The failure's text; "<installed>" and "<shipped>" stand for the paths.
    std::string error = "";
  };
  const std::vector<Case> cases = {
      {"equal", "a = 1\n", "a = 1\n", Outcome::Equal, Outcome::Equal},
      {"CR LF only", "a\r\nb\r\n", "a\nb\n", Outcome::Equal, Outcome::Equal},
      {"lone CR", "a\rb\n", "a\nb\r", Outcome::Equal, Outcome::Equal},
      {"trailing blank", "a\n", "a \n", Outcome::Installs, Outcome::Installs},
      {"one more line end", "a\n", "a\n\n", Outcome::Installs, Outcome::Installs},
      {"installed missing", std::nullopt, "a\n", Outcome::Fails, Outcome::Installs,
       "[Errno 2] No such file or directory: '<installed>'"},
      {"installed missing, shipped empty", std::nullopt, "", Outcome::Fails, Outcome::Equal,
       "[Errno 2] No such file or directory: '<installed>'"},
      {"shipped missing", "a\n", std::nullopt, Outcome::Fails, Outcome::Fails,
       "[Errno 2] No such file or directory: '<shipped>'"},
      {"both empty", "", "", Outcome::Equal, Outcome::Equal},
      {"installed not UTF-8", "a\xff\n", "a\n", Outcome::Fails, Outcome::Fails,
       "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"},
  };
  for (const FileStep& fs : file_steps()) {
    for (const Case& c : cases) {
      const std::string label = fs.name + ", " + c.name;
      StepWorld world;
      std::filesystem::create_directories(world.sys(fs.installed).parent_path());
      if (c.installed) {
        world.put(fs.installed, *c.installed, 0600);
      }
      const std::string shipped_path = world.resources() + "/" + fs.shipped;
      if (c.shipped) {
        world.ship(fs.shipped, *c.shipped);
      }
      StepLog log(fs.name);
      auto step = fs.make(world.args());
      step->do_();

      const Outcome outcome = fs.name == "UpdateBootConf" ? c.boot : c.udev;
      Lines expected{{lv::INFO, "Running ..."}};
      if (outcome == Outcome::Fails) {
        std::string error = c.error;
        for (auto [mark, path] : {std::pair<std::string, std::string>{"<installed>", fs.installed},
                                  {"<shipped>", shipped_path}}) {
          if (auto at = error.find(mark); at != std::string::npos) {
            error.replace(at, mark.size(), path);
          }
        }
        if (fs.name == "UpdateBootConf") {
          expected.push_back(fs.lines(shipped_path, true).front());
        }
        expected.push_back({lv::ERROR, "Update " + fs.name + " failed. " + error});
        expected.push_back({lv::WARNING, "Rollback not implemented"});
      } else {
        const Lines own = fs.lines(shipped_path, outcome == Outcome::Equal);
        expected.insert(expected.end(), own.begin(), own.end());
      }
      EXPECT_EQ(log.own(), expected) << label;
      EXPECT_EQ(step->success(), outcome != Outcome::Fails) << label;
      EXPECT_EQ(step->requires_reboot(), outcome == Outcome::Installs) << label;
      if (outcome == Outcome::Installs) {
        EXPECT_EQ(world.bytes(fs.installed), c.shipped) << label;
        EXPECT_EQ(world.mode(fs.installed), fs.mode) << label;
      } else {
        EXPECT_EQ(world.bytes(fs.installed), c.installed) << label;
        EXPECT_TRUE(log.commands().empty()) << label;
      }
    }
  }
}

}  // namespace
}  // namespace dcf::morlan::updater
