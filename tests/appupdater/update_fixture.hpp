#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/log_handler.hpp"
#include "redis_utils/redis_interface.hpp"
#include "system/reboot.hpp"
#include "tests/appupdater/package_builder.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/appupdater/app_updater.hpp"

namespace dcf::appupdater::testing {

namespace fs = std::filesystem;

// A station's layout in a temporary base folder: the running release 2.5.1 in
// "dc-faxon_v2.5.1", the link "dc_faxon" to it, the package folder ".dc_faxon_zip"; the version
// manager reading through the link; the updater set up with a fresh key pair (taken back when the
// layout goes). The reboot scheduler is its user's to configure.
class UpdaterStation {
 public:
  UpdaterStation();
  ~UpdaterStation();
  UpdaterStation(const UpdaterStation&) = delete;
  UpdaterStation& operator=(const UpdaterStation&) = delete;

  fs::path link() const { return base.path() / "dc_faxon"; }
  fs::path zip_dir() const { return base.path() / ".dc_faxon_zip"; }
  fs::path old_release() const { return base.path() / "dc-faxon_v2.5.1"; }
  // A signed package of `version` written to `name` in a scratch folder (the package folder
  // when `in_zip_dir`).
  fs::path package(const std::string& name, const std::string& version, bool in_zip_dir = false);
  // The folders of the base folder, by name, sorted (hidden ones left out).
  std::vector<std::string> releases() const;

  dcf::testing::TempDir base{"dcf-base"};
  dcf::testing::TempDir scratch{"dcf-pkg"};
  KeyPair key = KeyPair::make();
  dcf::testing::FakeTools tools;
  AppUpdater& updater = AppUpdater::instance();
};

// The layout above with the reboot scheduler on the Redis pair (emptied first).
class UpdateFixture : public ::testing::Test, protected UpdaterStation {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The reason of the pending "no_skip_check" request, or "" when none.
  std::string pending_reason() const;

  redis_utils::RedisInterface volatile_ri{dcf::testing::RedisPair::get().volatile_socket()};
  log::Logger& logger = log::LogHandler::instance().get_logger("AppUpdater");
  dcf::testing::LogCapture cap{"AppUpdater"};
};

}  // namespace dcf::appupdater::testing
