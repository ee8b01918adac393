#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "tests/appupdater/update_fixture.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/peer_process.hpp"
#include "tests/fixtures/test_ca.hpp"

namespace dcf::appupdater::testing {
namespace {

using dcf::testing::PeerProcess;
using dcf::testing::python_peer;
using dcf::testing::read_file;

using dcf::testing::TestCa;

class Download : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    fs::create_directories(served.path() / "files");
    write_zip(served.path() / "files/dc-faxon_v2.6.0.zip", signed_entries(release("2.6.0"), key));
    for (const char* name : {"config.zip", "dc_faxon.zip", "my pkg.zip"}) {
      fs::copy_file(served.path() / "files/dc-faxon_v2.6.0.zip", served.path() / "files" / name);
    }
  }
  void TearDown() override {
    AppUpdater::set_ca_file("");
    UpdateFixture::TearDown();
  }
  std::string http_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http.port()) + path;
  }
  void restore_link() {
    fs::remove(link());
    base.write("dc-faxon_v2.5.1/VERSION", "2.5.1\n");
    fs::create_symlink(old_release(), link());
    toolbox::VersionManager::instance().initialize();
  }

  // Release 2.6.0's entries and `bytes` that do not compress.
  std::vector<Entry> with_noise(std::size_t bytes) const {
    std::vector<Entry> entries = release("2.6.0");
    std::mt19937 random(7);
    std::string noise(bytes, '\0');
    for (char& c : noise) {
      c = static_cast<char>(random());
    }
    entries.push_back({"data/noise", noise});
    return entries;
  }

  dcf::testing::TempDir served{"dcf-served"};
  PeerProcess http{
      python_peer("tests/appupdater/peers/http_peer.py", {"--root", served.path().string()})};
  int notified = 0;
  std::function<void()> notify = [this] { ++notified; };
};

TEST_F(Download, HttpPackageIsStreamedIntoThePackageFolderAndInstalled) {
  updater.update({.url = http_url("/files/dc-faxon_v2.6.0.zip?channel=stable"),
                  .notify_download_completed_cb = notify});
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(fs::exists(zip_dir() / "dc-faxon_v2.6.0.zip"));
  EXPECT_EQ(fs::read_symlink(link()), base.path() / "dc-faxon_v2.6.0");
  EXPECT_EQ(toolbox::VersionManager::instance().version(), "2.6.0");
  EXPECT_EQ(pending_reason(), "update");
  EXPECT_TRUE(cap.contains(log::DEBUG, "update| download ok, notifying"));
}

TEST_F(Download, SecondUpdateWhileOneRunsIsRefusedAndTheFirstGoesOn) {
  std::string second;
  const std::function<void()> during = [&] {
    ++notified;
    EXPECT_TRUE(updater.is_updating());
    try {
      updater.update(
          {.url = http_url("/files/config.zip"), .notify_download_completed_cb = notify});
    } catch (const UpdateInProgress& e) {
      second = e.what();
    }
  };
  updater.update(
      {.url = http_url("/files/dc-faxon_v2.6.0.zip"), .notify_download_completed_cb = during});
  EXPECT_EQ(second, "Update is ongoing.");
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(fs::read_symlink(link()), base.path() / "dc-faxon_v2.6.0");
  EXPECT_FALSE(updater.is_updating());
}

TEST_F(Download, RedirectsToHttpAreFollowedAndOthersRefused) {
  for (int code : {301, 302, 307, 308}) {
    restore_link();
    updater.update(
        {.url = http_url("/redirect/" + std::to_string(code) + "/files/dc-faxon_v2.6.0.zip")});
    EXPECT_EQ(fs::read_symlink(link()), base.path() / "dc-faxon_v2.6.0") << code;
  }
  restore_link();
  EXPECT_THROW(updater.update({.url = http_url("/redirect-to?file:///etc/passwd")}), DownloadError);
  EXPECT_THROW(updater.update({.url = http_url("/redirect-to?ftp://127.0.0.1:1/x.zip")}),
               DownloadError);
  EXPECT_EQ(fs::read_symlink(link()), old_release());
}

TEST_F(Download, NotFoundLeavesNoPackageFolder) {
  fs::create_directories(zip_dir());
  try {
    updater.update({.url = http_url("/files/missing.zip"), .notify_download_completed_cb = notify});
    FAIL() << "no error";
  } catch (const DownloadError& e) {
    EXPECT_STREQ(e.what(), "Failed to download zip package. Status code: 404");
  }
  EXPECT_FALSE(fs::exists(zip_dir()));
  EXPECT_EQ(notified, 0);
  EXPECT_FALSE(updater.is_updating());
  EXPECT_EQ(pending_reason(), "");
}

TEST_F(Download, UrlNamingTable) {
  struct Case {
    std::string path;
    bool refused;        // before the package folder is touched
    std::string stored;  // the package file in the package folder
  };
  for (const Case& c : {Case{"/files/config.zip", false, "config.zip"},
                        Case{"/files/dc_faxon.zip", false, "dc_faxon.zip"},
                        Case{"/files/my%20pkg.zip", false, "my%20pkg.zip"},
                        Case{"/files/..", true, ""}, Case{"/files/", true, ""}}) {
    restore_link();
    fs::create_directories(zip_dir());
    base.write(".dc_faxon_zip/marker", "m");
    if (c.refused) {
      EXPECT_THROW(updater.update({.url = http_url(c.path)}), DownloadError) << c.path;
      EXPECT_TRUE(fs::exists(zip_dir() / "marker")) << c.path;
      EXPECT_EQ(fs::read_symlink(link()), old_release()) << c.path;
      continue;
    }
    updater.update({.url = http_url(c.path)});
    EXPECT_TRUE(fs::is_regular_file(zip_dir() / c.stored)) << c.path;
    EXPECT_EQ(fs::read_symlink(link()), base.path() / "dc-faxon_v2.6.0") << c.path;
    EXPECT_EQ(releases(), std::vector<std::string>{"dc-faxon_v2.6.0"}) << c.path;
  }
  for (const char* url :
       {"sftp://user:pw@127.0.0.1/files/x.zip", "gopher://127.0.0.1/x.zip", "file:///tmp/x.zip"}) {
    EXPECT_THROW(updater.update({.url = url}), DownloadError) << url;
  }
}

TEST_F(Download, HttpsIsVerifiedAgainstTheTrustedAuthorities) {
  const TestCa ca;
  PeerProcess https(
      python_peer("tests/appupdater/peers/http_peer.py",
                  {"--root", served.path().string(), "--cert", ca.cert(), "--key", ca.key()}));
  const std::string url =
      "https://localhost:" + std::to_string(https.port()) + "/files/dc-faxon_v2.6.0.zip";
  // The system's store does not know the test authority.
  EXPECT_THROW(updater.update({.url = url}), ConnectionError);
  EXPECT_EQ(fs::read_symlink(link()), old_release());
  AppUpdater::set_ca_file(ca.ca());
  updater.update({.url = url});
  EXPECT_EQ(fs::read_symlink(link()), base.path() / "dc-faxon_v2.6.0");
}

TEST_F(Download, FtpUsesTheUrlsPortAndLoginAndNeverLogsThePassword) {
  PeerProcess ftp(dcf::testing::ftp_peer(
      served.path().string(), {.reader_user = "station", .reader_password = "s3cr3t-pw"}));
  const std::string server = "ftp://station:s3cr3t-pw@127.0.0.1:" + std::to_string(ftp.port());
  try {
    updater.update({.url = server + "/files/missing.zip"});
    FAIL() << "no error";
  } catch (const DownloadError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to download zip package. ")) << e.what();
  }
  EXPECT_THROW(updater.update({.url = "ftp://station:wrong@127.0.0.1:" +
                                      std::to_string(ftp.port()) + "/files/config.zip"}),
               ConnectionError);
  updater.update(
      {.url = server + "//files/dc-faxon_v2.6.0.zip", .notify_download_completed_cb = notify});
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(fs::read_symlink(link()), base.path() / "dc-faxon_v2.6.0");
  EXPECT_TRUE(cap.contains(
      log::CRITICAL, "update| url: ftp://station:***@127.0.0.1:" + std::to_string(ftp.port()) +
                         "//files/dc-faxon_v2.6.0.zip"));
  for (const std::string& line : cap.messages()) {
    EXPECT_EQ(line.find("s3cr3t-pw"), std::string::npos) << line;
  }
}

// A download ends on its caller's stop, on a server that trickles below the low-speed limit and
// at its overall deadline, each leaving no partial file and the running release as it was.
TEST_F(Download, AStopOrALimitEndsTheDownloadWithoutAPartialFile) {
  // A minute's transfer at 1000 bytes a second.
  write_zip(served.path() / "files/dc-faxon_v2.7.0.zip",
            signed_entries(with_noise(64 * 1024), key));
  const fs::path partial = zip_dir() / "dc-faxon_v2.7.0.zip";
  struct Row {
    const char* name;
    int bytes_per_s;
    DownloadLimits limits;
    bool stop;  // set once the first bytes are written
    std::string error;
  };
  const std::vector<Row> rows = {
      {"stop", 1000, {}, true, "Failed to download zip package. The download was cancelled"},
      {"low speed", 100, {std::chrono::seconds(60), 1000, std::chrono::seconds(2)}, false, ""},
      {"deadline", 4000, {std::chrono::seconds(2), 1000, std::chrono::seconds(30)}, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppUpdater::set_download_limits(row.limits);
    toolbox::Event stop;
    std::thread stopper;
    if (row.stop) {
      stopper = std::thread([&] {
        if (dcf::testing::wait_until([&] { return fs::exists(partial); })) {
          stop.set();
        }
      });
    }
    const auto started = std::chrono::steady_clock::now();
    try {
      updater.update({.url = http_url("/trickle/" + std::to_string(row.bytes_per_s) +
                                      "/files/dc-faxon_v2.7.0.zip"),
                      .stop = &stop});
      ADD_FAILURE() << "installed";
    } catch (const DownloadError& e) {
      EXPECT_TRUE(row.stop) << e.what();
      EXPECT_EQ(std::string(e.what()), row.error);
    } catch (const TimeoutError& e) {
      EXPECT_FALSE(row.stop) << e.what();
    }
    if (stopper.joinable()) {
      stopper.join();
      // Within the transfer library's progress period of the stop, not at the end of the file.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    }
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(updater.is_updating());
    EXPECT_EQ(fs::read_symlink(link()), old_release());
  }
  AppUpdater::set_download_limits({});
}

TEST_F(Download, FullDiskGivesDiskSpaceErrorAndNoPartialFile) {
  // Well beyond the small file system.
  write_zip(served.path() / "files/big.zip", signed_entries(with_noise(512 * 1024), key));
  const fs::path small = base.path() / "small";
  fs::create_directories(small);
  const std::string url = http_url("/files/big.zip");
  const int rc = dcf::testing::run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=128k") != 0) {
      return 2;
    }
    updater.initialize(base.path().string(), link().string(), (small / "zip").string());
    try {
      updater.update({.url = url});
    } catch (const DiskSpaceError& e) {
      const bool right = std::string(e.what()) == "Not enough space on disk to save file.";
      return right && !fs::exists(small / "zip/big.zip") ? 0 : 3;
    }
    return 4;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(fs::read_symlink(link()), old_release());
}

}  // namespace
}  // namespace dcf::appupdater::testing
