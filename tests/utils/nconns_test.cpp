#include "src/utils/nconns.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/fork_gate.hpp"
#include "src/utils/constants.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/ini_reader.hpp"

using dcf::utils::read_n_conns;

namespace {

// The ValueError's text and the text of its nested cause.
std::pair<std::string, std::string> value_error(const std::string& path) {
  try {
    read_n_conns(path);
  } catch (const dcf::ValueError& e) {
    try {
      std::rethrow_if_nested(e);
    } catch (const dcf::ValueError& cause) {
      return {e.what(), cause.what()};
    }
    return {e.what(), "no cause"};
  }
  return {"no error", ""};
}

}  // namespace

TEST(NConns, CountsAndRefusedValues) {
  dcf::testing::TempDir dir;
  struct Good {
    std::string value;
    int count;
  };
  for (const auto& c : std::vector<Good>{{"2", 2}, {"  2  ", 2}, {"+2", 2}, {"0", 0}, {"-1", -1}}) {
    const auto path = dir.write("static.cfg", "[INTERNAL]\nn_connectors =" + c.value + "\n");
    EXPECT_EQ(read_n_conns(path.string()), c.count) << c.value;
  }
  struct Bad {
    std::string line;
    std::string message;
  };
  const std::string prefix = "Invalid integer value for 'n_connectors': ";
  for (const auto& c :
       std::vector<Bad>{{"n_connectors = 2.0", prefix + "2.0"},
                        {"n_connectors = two", prefix + "two"},
                        {"n_connectors = 0x2", prefix + "0x2"},
                        {"n_connectors =", prefix},
                        {"n_connectors = 2 ; two connectors", prefix + "2 ; two connectors"}}) {
    const auto path = dir.write("static.cfg", "[INTERNAL]\n" + c.line + "\n");
    const auto [message, cause] = value_error(path.string());
    EXPECT_EQ(message, c.message) << c.line;
    EXPECT_NE(cause, "no cause") << c.line;
  }
}

TEST(NConns, WhereTheOptionIsLookedFor) {
  dcf::testing::TempDir dir;
  EXPECT_EQ(read_n_conns(dir.write("a.cfg", "[INTERNAL]\nN_Connectors = 3\n").string()), 3);
  EXPECT_EQ(read_n_conns(dir.write("b.cfg", "[DEFAULT]\nn_connectors = 4\n[INTERNAL]\n").string()),
            4);
  EXPECT_EQ(
      read_n_conns(dir.write("c.cfg", "[INTERNAL]\nbase = 5\nn_connectors = %(base)s\n").string()),
      5);

  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "No section: 'INTERNAL'"},
      {"[internal]\nn_connectors = 1\n", "No section: 'INTERNAL'"},
      {"[DEFAULT]\nn_connectors = 1\n", "No section: 'INTERNAL'"},
      {"[INTERNAL]\nmodel = x\n", "No option 'n_connectors' in section: 'INTERNAL'"},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("d.cfg", c.text);
    try {
      read_n_conns(path.string());
      ADD_FAILURE() << c.text;
    } catch (const dcf::toolbox::IniError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.text;
    }
  }
  EXPECT_THROW(read_n_conns((dir / "absent.cfg").string()), dcf::toolbox::NoSectionError);
  EXPECT_THROW(
      read_n_conns(dir.write("e.cfg", "[INTERNAL]\nn_connectors = 1\n[INTERNAL]\n").string()),
      dcf::toolbox::DuplicateSectionError);
  EXPECT_THROW(read_n_conns(dir.write("f.cfg", "[INTERNAL]\nn_connectors = 1%\n").string()),
               dcf::toolbox::InterpolationSyntaxError);
}

TEST(NConns, ReadsTheFileAfreshEachCall) {
  dcf::testing::TempDir dir;
  const auto path = dir.write("static.cfg", "[INTERNAL]\nn_connectors = 1\n");
  EXPECT_EQ(read_n_conns(path.string()), 1);
  dir.write("static.cfg", "[INTERNAL]\nn_connectors = 2\n");
  EXPECT_EQ(read_n_conns(path.string()), 2);
}

// get_n_conns reads the constant path; a child process with its own mount namespace puts a file
// there without touching the machine.
TEST(NConns, ReadsTheStaticConfigurationPath) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a private mount namespace";
  }
  const pid_t child = dcf::platform::fork_parked();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 10;
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", "/home", "tmpfs", 0, nullptr) == 0) {
      std::filesystem::create_directories("/home/pi/config");
      std::ofstream("/home/pi/config/config_static.cfg") << "[INTERNAL]\nn_connectors = 7\n";
      try {
        status = dcf::utils::get_n_conns();
      } catch (...) {
        status = 11;
      }
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(NConns, ShippedStaticConfiguration) {
  const std::string path = std::string(DCF_SOURCE_DIR) + "/resources/config_static.cfg";
  EXPECT_EQ(read_n_conns(path), 1);
  // Every factory tag names an option of the file.
  dcf::toolbox::IniReader reader;
  ASSERT_TRUE(reader.read(path));
  const auto cfg = dcf::utils::get_constant_dict("emulator");
  for (const auto& row : cfg.at("tag_cfg")) {
    const std::string property = row.at(1).get<std::string>();
    bool found = false;
    for (const auto& section : reader.sections()) {
      found = found || reader.has_option(section, property);
    }
    EXPECT_TRUE(found) << property;
  }
}
