#include "toolbox/versionmanager/version_manager.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/errors.hpp"

namespace {

using dcf::toolbox::ParsedVersion;
using dcf::toolbox::VersionManager;

std::string error_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const dcf::RuntimeError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(VersionManager, ParsesOnlyWholeVersionTexts) {
  struct Case {
    std::string text;
    std::optional<ParsedVersion> parsed;
  };
  const Case cases[] = {
      {"2.5.1", ParsedVersion{"2.5.1", "2", "5", "1"}},
      {"2.5.1.7-beta_2", ParsedVersion{"2.5.1.7-beta_2", "2", "5", "1"}},
      {"10.0.03", ParsedVersion{"10.0.03", "10", "0", "03"}},
      {"2.5.1-rc1", ParsedVersion{"2.5.1-rc1", "2", "5", "1"}},
      {"2.5", std::nullopt},
      {"2.5.1.", std::nullopt},
      {"2.5.1-", std::nullopt},
      {"2.5.1-rc.1", std::nullopt},
      {"V2.5.1", std::nullopt},
      {"2.5.1 beta", std::nullopt},
      {"2.5.1.7.8", std::nullopt},
      {"2.5.1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionManager::get_version_from_string(c.text), c.parsed) << c.text;
  }
}

// One instance for the whole process, so the states are walked in one test, in order.
TEST(VersionManager, InitializeReadsTheFirstLineAndKeepsOrClearsTheVersion) {
  dcf::testing::TempDir dir;
  VersionManager& vm = VersionManager::instance();
  const std::string not_initialized = "Version Manager has not been initialized";

  VersionManager::set_version_file_path("");
  EXPECT_EQ(error_text([&] { vm.initialize(); }), "Version file path is not set");
  EXPECT_EQ(error_text([&] { (void)vm.version(); }), not_initialized);

  // Set after the instance exists; white space around the first line, later lines ignored.
  VersionManager::set_version_file_path(dir.write("VERSION", " \t2.4.1\r\n9.9.9\n").string());
  vm.initialize();
  EXPECT_EQ(vm.version(), "2.4.1");
  EXPECT_EQ(vm.major(), "2");
  EXPECT_EQ(vm.minor(), "4");
  EXPECT_EQ(vm.revision(), "1");
  EXPECT_EQ(&VersionManager::instance(), &vm);

  // A file that disappeared: the file system's error, and the version read before stays.
  VersionManager::set_version_file_path((dir / "missing").string());
  EXPECT_THROW(vm.initialize(), dcf::OSError);
  EXPECT_EQ(vm.version(), "2.4.1");

  // A folder in place of the file: also the file system's error.
  VersionManager::set_version_file_path(dir.path().string());
  EXPECT_THROW(vm.initialize(), dcf::OSError);
  EXPECT_EQ(vm.version(), "2.4.1");

  // Not UTF-8: the decoding error, the version stays.
  VersionManager::set_version_file_path(dir.write("BAD", "2.4.\xff\n").string());
  EXPECT_THROW(vm.initialize(), dcf::ValueError);
  EXPECT_EQ(vm.version(), "2.4.1");

  // A byte-order mark is no white space: the line does not parse, and the version is cleared.
  VersionManager::set_version_file_path(dir.write("BOM",
                                                  "\xef\xbb\xbf"
                                                  "2.5.1\n")
                                            .string());
  EXPECT_EQ(error_text([&] { vm.initialize(); }),
            "Cannot parse version from string: \xef\xbb\xbf"
            "2.5.1");
  EXPECT_EQ(error_text([&] { (void)vm.major(); }), not_initialized);

  VersionManager::set_version_file_path(dir.write("VERSION", "3.0.0\n").string());
  vm.initialize();
  EXPECT_EQ(vm.version(), "3.0.0");

  // A blank first line fails with nothing after the prefix, even with a version below it.
  VersionManager::set_version_file_path(dir.write("BLANK", "   \n3.1.0\n").string());
  EXPECT_EQ(error_text([&] { vm.initialize(); }), "Cannot parse version from string: ");
  EXPECT_EQ(error_text([&] { (void)vm.revision(); }), not_initialized);
}

}  // namespace
