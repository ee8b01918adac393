#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "tests/appupdater/update_fixture.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "toolbox/appupdater/update_lock.hpp"
#include "toolbox/syscaller.hpp"
#include "toolbox/versionmanager/version_manager.hpp"

namespace dcf::appupdater::testing {
namespace {

using dcf::testing::read_file;

TEST_F(UpdateFixture, SignedPackageIsInstalledInItsVersionedFolderAndARebootIsRequested) {
  const fs::path pkg = package("upload.zip", "2.6.0");
  updater.update({.zip_file = pkg.string()});
  EXPECT_EQ(fs::read_symlink(link()), base.path() / "dc-faxon_v2.6.0");
  EXPECT_EQ(read_file(link() / "VERSION"), "2.6.0\n");
  EXPECT_EQ(fs::status(link() / "bin/dc_faxon").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(toolbox::VersionManager::instance().version(), "2.6.0");
  EXPECT_EQ(releases(), std::vector<std::string>{"dc-faxon_v2.6.0"});
  EXPECT_EQ(pending_reason(), "update");
  EXPECT_FALSE(updater.is_updating());
  EXPECT_TRUE(cap.contains(log::CRITICAL, "update| url: None"));
  EXPECT_TRUE(cap.contains(log::INFO, "Deleting old installation folder 'dc-faxon_v2.5.1'"));
}

TEST_F(UpdateFixture, SignatureTable) {
  struct Case {
    const char* name;
    std::function<std::vector<Entry>()> entries;
    bool with_key = true;
  };
  const KeyPair other = KeyPair::make();
  const auto tampered = [&](auto change) {
    return [&, change] {
      std::vector<Entry> entries = signed_entries(release("2.6.0"), key);
      change(entries);
      return entries;
    };
  };
  const std::vector<Case> cases = {
      {"changed byte", tampered([](std::vector<Entry>& e) { e[1].content[3] ^= 1; })},
      {"changed mode", tampered([](std::vector<Entry>& e) { e[2].mode = 0104755; })},
      {"added entry", tampered([](std::vector<Entry>& e) {
         e.insert(e.begin(), {"bin/extra", "x"});
       })},
      {"removed entry", tampered([](std::vector<Entry>& e) { e.erase(e.begin() + 2); })},
      {"no signature", tampered([](std::vector<Entry>& e) { e.pop_back(); })},
      {"another key", [&] { return signed_entries(release("2.6.0"), other); }},
      {"no key", [&] { return signed_entries(release("2.6.0"), key); }, false},
  };
  for (const Case& c : cases) {
    const fs::path pkg = scratch.path() / "pkg.zip";
    write_zip(pkg, c.entries());
    AppUpdater::set_public_key(c.with_key ? key.public_hex() : "");
    try {
      updater.update({.zip_file = pkg.string()});
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const InstallError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Package refused: ")) << c.name << e.what();
    }
    EXPECT_EQ(fs::read_symlink(link()), old_release()) << c.name;
    EXPECT_EQ(releases(), std::vector<std::string>{"dc-faxon_v2.5.1"}) << c.name;
    EXPECT_EQ(pending_reason(), "") << c.name;
    EXPECT_FALSE(updater.is_updating()) << c.name;
  }
}

TEST_F(UpdateFixture, ReleaseFolderNamedFromTheCheckedVersion) {
  for (const char* name : {"config.zip", "dc_faxon.zip", "my%20pkg.zip", "dc-faxon_v9.9.9.zip",
                           "latest.zip", "package"}) {
    fs::remove_all(base.path() / "dc-faxon_v2.6.0");
    fs::remove(link());
    base.write("dc-faxon_v2.5.1/VERSION", "2.5.1\n");
    fs::create_symlink(old_release(), link());
    toolbox::VersionManager::instance().initialize();
    updater.update({.zip_file = package(name, "2.6.0").string()});
    EXPECT_EQ(fs::read_symlink(link()), base.path() / "dc-faxon_v2.6.0") << name;
    EXPECT_EQ(releases(), std::vector<std::string>{"dc-faxon_v2.6.0"}) << name;
    EXPECT_FALSE(fs::exists(base.path() / "config")) << name;
  }
}

TEST_F(UpdateFixture, VersionRules) {
  struct Case {
    std::string version;
    std::string error;  // empty: installed
  };
  for (const Case& c : {Case{"2.5.1", "VersionError"}, Case{"1.9.9", "VersionError"},
                        Case{"2.5", "VersionPatternError"},
                        Case{"\xef\xbb\xbf"
                             "2.6.0",
                             "VersionPatternError"},
                        Case{"", "InstallError"}, Case{"2.4.0", ""}}) {
    std::vector<Entry> entries = release(c.version);
    if (c.version.empty()) {
      entries.erase(entries.begin());  // no VERSION entry
    }
    const fs::path pkg = scratch.path() / "pkg.zip";
    write_zip(pkg, signed_entries(entries, key));
    std::string raised;
    try {
      updater.update({.zip_file = pkg.string()});
    } catch (const VersionError&) {
      raised = "VersionError";
    } catch (const VersionPatternError&) {
      raised = "VersionPatternError";
    } catch (const InstallError&) {
      raised = "InstallError";
    }
    EXPECT_EQ(raised, c.error) << c.version;
    EXPECT_FALSE(updater.is_updating());
  }
  EXPECT_TRUE(cap.contains(log::ERROR, "Can not downgrade from major version 2 to 1"));
  EXPECT_TRUE(cap.contains(log::ERROR, "Can not update to the same version"));
  // 2.4.0 was installed over 2.5.1; majors compare as numbers of any length.
  EXPECT_EQ(fs::read_symlink(link()), base.path() / "dc-faxon_v2.4.0");
  EXPECT_TRUE(updater._can_update_to_version("10.0.0"));
  EXPECT_TRUE(updater._can_update_to_version("99999999999999999999.0.0"));
  EXPECT_TRUE(updater._can_update_to_version("02.5.1"));
}

TEST_F(UpdateFixture, Refusals) {
  // No package named.
  EXPECT_THROW(updater.update({}), ValueError);
  EXPECT_FALSE(updater.is_updating());
  // A reboot has begun.
  volatile_ri.set("reboot:status", toolbox::Json("update"));
  EXPECT_THROW(updater.update({.zip_file = package("p.zip", "2.6.0").string()}), RebootInProgress);
  volatile_ri.delete_(toolbox::Json("reboot:status"));
  // Another process holds the station's update lock.
  const pid_t holder = dcf::testing::start_child([&] {
    UpdateLock lock(base.path() / AppUpdater::LOCK_FILE_NAME);
    ::pause();
    return 0;
  });
  ASSERT_TRUE(dcf::testing::wait_until(
      [&] { return !UpdateLock(base.path() / AppUpdater::LOCK_FILE_NAME).held(); }));
  EXPECT_THROW(updater.update({.zip_file = package("p.zip", "2.6.0").string()}), UpdateInProgress);
  dcf::testing::signal_process(holder, SIGKILL);
  dcf::testing::wait_child(holder);
  // An application folder that is no link: refused with the updater's own text, nothing unpacked.
  fs::rename(link(), base.path() / "link-aside");
  fs::create_directories(link());
  try {
    updater.update({.zip_file = package("p.zip", "2.6.0").string()});
    ADD_FAILURE() << "installed";
  } catch (const InstallError& e) {
    EXPECT_EQ(std::string(e.what()), "'" + link().string() + "' should be a symlink");
  }
  EXPECT_FALSE(fs::exists(base.path() / "dc-faxon_v2.6.0"));
  EXPECT_FALSE(updater.is_updating());
  fs::remove(link());
  fs::rename(base.path() / "link-aside", link());
  // The lock died with its holder.
  updater.update({.zip_file = package("p.zip", "2.6.0").string()});
  EXPECT_EQ(fs::read_symlink(link()), base.path() / "dc-faxon_v2.6.0");
  // Not set up.
  updater.initialize("", "", "");
  EXPECT_THROW(updater.update({.zip_file = "x.zip"}), RuntimeError);
}

// A figure of /proc/self/status, in KiB.
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Entries far beyond their caps, each 256 MiB of zeros in a package of a few hundred KiB: they
// are refused before they are read, so the process's peak memory stays where it was.
TEST_F(UpdateFixture, OversizedEntriesAreRefusedWithoutBeingRead) {
  constexpr uint64_t kHuge = uint64_t(256) << 20;
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::function<bool()> refused;  // runs in the measured child
  };
  const auto update_refused = [this](const fs::path& pkg, const std::string& message) {
    return [this, pkg, message] {
      try {
        updater.update({.zip_file = pkg.string()});
      } catch (const InstallError& e) {
        return std::string(e.what()) == message;
      }
      return false;
    };
  };
  std::vector<Entry> huge_version = release("2.6.0");
  huge_version[0] = {"VERSION", "", 0100644, kHuge};
  const fs::path manifest_bomb = scratch.path() / "manifest.zip";
  const fs::path signature_bomb = scratch.path() / "signature.zip";
  const fs::path version_bomb = scratch.path() / "version.zip";
  write_zip(manifest_bomb,
            {{"VERSION", "2.6.0\n"}, {"MANIFEST", "", 0100644, kHuge}, {"MANIFEST.sig", "00"}});
  write_zip(signature_bomb, {{"VERSION", "2.6.0\n"},
                             {"MANIFEST", manifest_of({{"VERSION", "2.6.0\n"}})},
                             {"MANIFEST.sig", "", 0100644, kHuge}});
  write_zip(version_bomb, signed_entries(huge_version, key));
  EXPECT_LT(fs::file_size(manifest_bomb), 1u << 20);
  const Case cases[] = {
      {"manifest",
       {},
       update_refused(manifest_bomb,
                      "Package refused: entry 'MANIFEST' is larger than 4194304 bytes")},
      {"signature",
       {},
       update_refused(signature_bomb,
                      "Package refused: entry 'MANIFEST.sig' is larger than 1024 bytes")},
      {"version",
       {},
       [&] { return updater._get_version_from_zip(version_bomb.string()) == std::nullopt; }},
  };
  for (const Case& c : cases) {
    // The child's peak resident memory above what it held before the call, in MiB (at most
    // 127), plus 128 when the refusal was not the expected one.
    const int status = dcf::testing::run_in_child([&] {
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
      const long before = status_kib("VmRSS");
      const bool refused = c.refused();
      return int(std::clamp((status_kib("VmHWM") - before) / 1024, 0L, 127L)) | (refused ? 0 : 128);
    });
    EXPECT_LT(status & 127, 16) << c.name << ": peak growth in MiB";
    EXPECT_EQ(status & 128, 0) << c.name << ": not refused as expected";
  }
  EXPECT_EQ(fs::read_symlink(link()), old_release());
  EXPECT_EQ(updater._get_version_from_zip(version_bomb.string()), std::nullopt);
  EXPECT_TRUE(cap.contains(log::WARNING, "Failed to read version file from zip file " +
                                             version_bomb.string() +
                                             ". entry 'VERSION' is larger than 1024 bytes"));
}

// Puts another package in the place of the one being updated when the updater logs `line`.
class SwapOnLine : public log::Handler {
 public:
  SwapOnLine(std::string line, fs::path other, fs::path path)
      : _line(std::move(line)), _other(std::move(other)), _path(std::move(path)) {}
  void handle(const log::LogRecord& record) noexcept override {
    if (record.message == _line && !swapped) {
      std::error_code ignored;
      fs::rename(_other, _path, ignored);
      swapped = !ignored;
    }
  }
  bool swapped = false;

 private:
  std::string _line;
  fs::path _other;
  fs::path _path;
};

TEST_F(UpdateFixture, APackageSwappedBetweenTheStepsIsNeverInstalled) {
  // Same version, another program, signed by nobody the station trusts.
  std::vector<Entry> other = release("2.6.0");
  other[1].content = "#!/bin/sh\necho swapped\n";
  // After the signature check; after the version read, before the extraction.
  for (const char* line : {"update| checking version", "Installing faxon ..."}) {
    const fs::path pkg = package("upload.zip", "2.6.0");
    const fs::path swapped_in = scratch.path() / "other.zip";
    write_zip(swapped_in, signed_entries(other, KeyPair::make()));
    const auto swap = std::make_shared<SwapOnLine>(line, swapped_in, pkg);
    logger.add_handler(swap);
    updater.update({.zip_file = pkg.string()});
    logger.remove_handler(swap.get());
    EXPECT_TRUE(swap->swapped) << line;
    EXPECT_EQ(read_file(link() / "bin/dc_faxon"), "#!/bin/sh\necho 2.6.0\n") << line;
    // Back to the old release for the next round.
    fs::remove(link());
    fs::remove_all(base.path() / "dc-faxon_v2.6.0");
    base.write("dc-faxon_v2.5.1/VERSION", "2.5.1\n");
    fs::create_symlink(old_release(), link());
    toolbox::VersionManager::instance().initialize();
  }
}

TEST_F(UpdateFixture, KillingTheUpdateNeverLeavesTheStationWithoutAWorkingRelease) {
  // A package large enough that the kill lands at different steps.
  std::vector<Entry> entries = release("2.6.0");
  for (int i = 0; i < 60; ++i) {
    entries.push_back(
        {"data/blob" + std::to_string(i), std::string(64 * 1024, char('a' + i % 26))});
  }
  const fs::path pkg = scratch.path() / "big.zip";
  write_zip(pkg, signed_entries(entries, key));
  for (int round = 0; round < 12; ++round) {
    const pid_t child = dcf::testing::start_child([&] {
      updater.update({.zip_file = pkg.string()});
      return 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 4));
    dcf::testing::signal_process(child, SIGKILL);
    dcf::testing::wait_child(child);
    const fs::path target = fs::read_symlink(link());
    const std::string version = read_file(link() / "VERSION");
    EXPECT_TRUE(version == "2.5.1\n" || version == "2.6.0\n") << round << " " << target;
    if (version == "2.6.0\n") {
      EXPECT_EQ(read_file(link() / "src/updater/files/readme.txt"), "resources of 2.6.0\n");
      // Back to the old release for the next round.
      fs::remove(link());
      fs::create_directories(old_release());
      base.write("dc-faxon_v2.5.1/VERSION", "2.5.1\n");
      fs::create_symlink(old_release(), link());
    }
  }
}

}  // namespace
}  // namespace dcf::appupdater::testing

namespace dcf::appupdater::testing {
namespace {

TEST_F(UpdateFixture, PackagesSignedByTheSigningScriptAreAccepted) {
  const std::string dir = scratch.path().string();
  const std::string key_file = dir + "/signing.pem";
  ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out '" + key_file + "'").c_str()), 0);
  const fs::path unsigned_pkg = scratch.path() / "plain.zip";
  write_zip(unsigned_pkg, release("2.6.0"));
  const std::string script = std::string(DCF_SOURCE_DIR) + "/scripts/sign-package";
  ASSERT_EQ(std::system(("'" + script + "' '" + key_file + "' '" + unsigned_pkg.string() + "' '" +
                         dir + "/signed.zip'")
                            .c_str()),
            0);
  const toolbox::CallResult pub =
      toolbox::SysCaller().call_args({script, "--public-key", key_file}, {.log_output = false});
  AppUpdater::set_public_key(pub.out);
  updater.update({.zip_file = dir + "/signed.zip"});
  EXPECT_EQ(fs::read_symlink(link()), base.path() / "dc-faxon_v2.6.0");
  EXPECT_EQ(fs::status(link() / "bin/dc_faxon").permissions() & fs::perms::all, fs::perms(0755));
}

}  // namespace
}  // namespace dcf::appupdater::testing
