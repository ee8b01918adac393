#include "src/utils/installation_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/errors.hpp"

using namespace dcf::utils;

namespace {

const std::string FULL =
    "[INSTALLATION]\n"
    "secret_key = Grey gulls drift south\n"
    "master_password = pelto_waverly\n"
    "default_user_pass = vorpz\n"
    "default_access_point_pass = 100%(x)s\n";

// The error text of the check, or "" when the file passes.
std::string check(const std::filesystem::path& path) {
  try {
    require_installation_settings(path.string());
  } catch (const dcf::RuntimeError& e) {
    return e.what();
  }
  return "";
}

std::filesystem::path write_with_mode(const dcf::testing::TempDir& dir, const std::string& name,
                                      const std::string& text, mode_t mode) {
  const auto path = dir.write(name, text);
  ::chmod(path.c_str(), mode);
  return path;
}

}  // namespace

TEST(InstallationSettings, ReadsLiteralValues) {
  dcf::testing::TempDir dir;
  const auto settings = read_installation_settings(dir.write("a.cfg", FULL).string());
  EXPECT_EQ(settings.secret_key, "Grey gulls drift south");
  EXPECT_EQ(settings.master_password, "pelto_waverly");
  EXPECT_EQ(settings.default_user_pass, "vorpz");
  EXPECT_EQ(settings.default_access_point_pass, "100%(x)s");

  const auto partial =
      read_installation_settings(dir.write("b.cfg", "[INSTALLATION]\nsecret_key = k\n").string());
  EXPECT_EQ(partial.secret_key, "k");
  EXPECT_EQ(partial.master_password, "");

  EXPECT_EQ(read_installation_settings((dir / "absent.cfg").string()).secret_key, "");
}

TEST(InstallationSettings, MalformedFileIsNamedWithoutItsContent) {
  dcf::testing::TempDir dir;
  const auto path = dir.write("bad.cfg", "[INSTALLATION]\nsecret_key Grey gulls\n");
  try {
    read_installation_settings(path.string());
    ADD_FAILURE();
  } catch (const dcf::RuntimeError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(path.string()), std::string::npos) << what;
    EXPECT_EQ(what.find("Grey"), std::string::npos) << what;
  }
}

TEST(InstallationSettings, StartRequiresAPrivateCompleteFile) {
  dcf::testing::TempDir dir;
  EXPECT_EQ(check(write_with_mode(dir, "ok.cfg", FULL, 0600)), "");
  EXPECT_EQ(check(write_with_mode(dir, "ro.cfg", FULL, 0400)), "");

  const auto missing = dir / "absent.cfg";
  EXPECT_EQ(check(missing), "Installation settings file " + missing.string() + " is missing");

  for (mode_t mode : {0644, 0640, 0604, 0620, 0602, 0660}) {
    const auto path = write_with_mode(dir, "open.cfg", FULL, mode);
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(check(path), "Installation settings file " + path.string() +
                               " is open to group or others (mode " + text +
                               "); its mode must be 0600 or stricter");
  }

  EXPECT_EQ(check(dir.path()),
            "Installation settings file " + dir.path().string() + " is not a regular file");

  const auto lacking =
      write_with_mode(dir, "lacking.cfg", "[INSTALLATION]\nsecret_key = k\n", 0600);
  EXPECT_EQ(check(lacking), "Installation settings file " + lacking.string() +
                                " lacks option master_password in section [INSTALLATION]");

  const auto malformed = write_with_mode(dir, "malformed.cfg", "secret_key = k\n", 0600);
  EXPECT_NE(check(malformed).find("is malformed"), std::string::npos);

  if (::geteuid() == 0) {
    const auto foreign = write_with_mode(dir, "foreign.cfg", FULL, 0600);
    ASSERT_EQ(::chown(foreign.c_str(), 1, 1), 0);
    EXPECT_EQ(check(foreign),
              "Installation settings file " + foreign.string() + " must be owned by root");
  }
}

TEST(InstallationSettings, PathCanBeOverridden) {
  const char* before = std::getenv(INSTALLATION_SETTINGS_ENV);
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;

  ::unsetenv(INSTALLATION_SETTINGS_ENV);
  EXPECT_EQ(installation_settings_path("/home/pi/config"), "/home/pi/config/installation.cfg");
  ::setenv(INSTALLATION_SETTINGS_ENV, "", 1);
  EXPECT_EQ(installation_settings_path("/home/pi/config"), "/home/pi/config/installation.cfg");
  ::setenv(INSTALLATION_SETTINGS_ENV, "/tmp/other.cfg", 1);
  EXPECT_EQ(installation_settings_path("/home/pi/config"), "/tmp/other.cfg");
  EXPECT_EQ(installation_settings_path(), "/tmp/other.cfg");

  if (saved) {
    ::setenv(INSTALLATION_SETTINGS_ENV, saved->c_str(), 1);
  } else {
    ::unsetenv(INSTALLATION_SETTINGS_ENV);
  }
}

TEST(InstallationSettings, ShippedExample) {
  const auto settings =
      read_installation_settings(std::string(DCF_SOURCE_DIR) + "/resources/installation.cfg");
  EXPECT_EQ(settings.secret_key, "Grey gulls drift south");
  EXPECT_EQ(settings.secret_key.size(), 22u);
  EXPECT_EQ(settings.master_password, "pelto_waverly");
  EXPECT_EQ(settings.master_password.size(), 13u);
  EXPECT_EQ(settings.default_user_pass, "vorpz");
  EXPECT_EQ(settings.default_access_point_pass, "mizu70615243");
  EXPECT_EQ(settings.rfid_default_sector_key, "17, 42, 99, 131, 77, 208");
}
