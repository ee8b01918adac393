// "updateversion" against a local HTTP server serving signed packages, with the real updater,
// and "reboot" on the real reboot scheduler.
#include "src/cloudiot/direct_methods/update_reboot.hpp"

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/clock.hpp"
#include "tests/appupdater/package_builder.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/peer_process.hpp"
#include "tests/fixtures/scoped_tz.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/src/cloudiot/command_world.hpp"
#include "toolbox/appupdater/app_updater.hpp"
#include "toolbox/appupdater/update_lock.hpp"
#include "toolbox/versionmanager/version_manager.hpp"

namespace dcf::morlan::cloudiot::testing {
namespace {

namespace fs = std::filesystem;
using appupdater::AppUpdater;
using dcf::testing::LogCapture;

// The world's running release is 1.4.2; here it lies in "dc-faxon_v1.4.2" of a base folder, the
// application link "dc_faxon" pointing at it; packages are served from another folder.
class UpdateVersion : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_EQ(toolbox::VersionManager::instance().version(), "1.4.2");
    fs::create_directories(base.path() / "dc-faxon_v1.4.2");
    fs::create_symlink(base.path() / "dc-faxon_v1.4.2", link());
    fs::create_directories(served.path() / "files");
    for (const char* version : {"1.5.0", "1.4.2"}) {
      appupdater::testing::write_zip(
          served.path() / "files" / (std::string("dc-faxon_v") + version + ".zip"),
          appupdater::testing::signed_entries(appupdater::testing::release(version), key));
    }
    AppUpdater::set_public_key(key.public_hex());
    AppUpdater::instance().initialize(base.path().string(), link().string(),
                                      (base.path() / ".dc_faxon_zip").string());
  }
  void TearDown() override { AppUpdater::set_public_key(""); }

  fs::path link() const { return base.path() / "dc_faxon"; }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(http.port()) + "/files/" + name;
  }
  std::string pending_reason() const {
    const Json record = world.volatile_ri.hget("reboot:next_reboot", "no_skip_check");
    return record.is_object() ? record["reason"].get<std::string>() : "";
  }

  dcf::testing::TempDir base{"dcf-base"};
  dcf::testing::TempDir served{"dcf-served"};
  appupdater::testing::KeyPair key = appupdater::testing::KeyPair::make();
  dcf::testing::PeerProcess http{dcf::testing::python_peer("tests/appupdater/peers/http_peer.py",
                                                           {"--root", served.path().string()})};
  dcf::testing::FakeTools tools;  // "shutdown", should anything reach for it
  UpdateVersionHandler handler;
  LogCapture log{"UpdateVersionHandler"};
};

TEST_F(UpdateVersion, RefusalsGetTheirStatusAndLevel) {
  // Kept for the life of the test: another update of the station holds the station-wide lock.
  std::optional<appupdater::UpdateLock> other_update;
  const struct {
    const char* why;
    std::function<void()> arrange;
    Json payload;
    Json answer;
    int level;  // of the handler's line; 0: none
  } cases[] = {
      {"no URL", [] {}, Json::object(), answer("Either url or zip_file must be provided.", 400),
       log::WARNING},
      {"an empty URL",
       [] {},
       {{"URL", ""}},
       answer("Either url or zip_file must be provided.", 400),
       log::WARNING},
      {"a URL that is no text",
       [] {},
       {{"URL", 7}},
       answer("{'URL': ['Not a valid string.']}", 400),
       0},
      {"the running version",
       [] {},
       {{"URL", url("dc-faxon_v1.4.2.zip")}},
       answer("Cannot update to version 1.4.2", 400),
       log::WARNING},
      {"no such package",
       [] {},
       {{"URL", url("dc-faxon_v9.9.9.zip")}},
       answer("Failed to download zip package. Status code: 404", 500),
       log::ERROR},
      {"a reboot in progress",
       [&] { world.volatile_ri.set("reboot:status", Json("\"update\""), {.conversion = false}); },
       {{"URL", url("dc-faxon_v1.5.0.zip")}},
       answer("Can not update while reboot is in progress. ", 503),
       log::WARNING},
      {"an update in progress",
       [&] {
         world.volatile_ri.delete_("reboot:status");
         other_update.emplace(base.path() / AppUpdater::LOCK_FILE_NAME);
         ASSERT_TRUE(other_update->held());
       },
       {{"URL", url("dc-faxon_v1.5.0.zip")}},
       answer("Update is ongoing.", 409),
       log::WARNING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    c.arrange();
    log.clear();
    EXPECT_EQ(handler.execute(c.payload, 0), c.answer);
    EXPECT_EQ(fs::read_symlink(link()), base.path() / "dc-faxon_v1.4.2");
    EXPECT_NE(pending_reason(), "update");
    if (c.level != 0) {
      EXPECT_TRUE(log.contains(c.level, c.answer["payload"].get<std::string>()));
    }
  }
}

TEST_F(UpdateVersion, ANewerPackageIsInstalledAndTheRebootRequested) {
  EXPECT_EQ(handler.execute({{"URL", url("dc-faxon_v1.5.0.zip")}}, 1), answer("OK", 200));
  EXPECT_EQ(fs::read_symlink(link()), base.path() / "dc-faxon_v1.5.0");
  EXPECT_EQ(pending_reason(), "update");
}

class RebootCommand : public CommandTest {};

TEST_F(RebootCommand, RebootIsRequestedTwoSecondsAheadAndTheFirstRequestStays) {
  dcf::testing::ScopedTz tz{"JST-9"};
  platform::ManualClock manual;  // 2023-11-14 22:13:20 UTC
  platform::ScopedClock scoped{manual};
  RebootMethodHandler handler;
  EXPECT_EQ(handler.execute({{"delay", 600}, {"reason", "x"}}, 0), answer("OK", 200));
  const char* first =
      R"({"reason": "reboot_method_handler", "scheduled_time": "2023-11-15 07:13:22"})";
  EXPECT_EQ(world.volatile_ri.hget("reboot:next_reboot", "no_skip_check", {.conversion = false}),
            first);
  manual.advance(std::chrono::seconds(30));
  EXPECT_EQ(handler.execute(Json::object(), 1), answer("OK", 200));
  EXPECT_EQ(world.volatile_ri.hget("reboot:next_reboot", "no_skip_check", {.conversion = false}),
            first);
  EXPECT_FALSE(world.volatile_ri.hexists("reboot:next_reboot", "skip_check"));
}

}  // namespace
}  // namespace dcf::morlan::cloudiot::testing
