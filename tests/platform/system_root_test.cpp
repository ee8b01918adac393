#include "platform/system_root.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "tests/fixtures/scoped_env.hpp"

namespace dcf::platform {
namespace {

using dcf::testing::ScopedEnv;

TEST(SystemRootTest, OnlyTheEmulatorTakesTheVariable) {
  struct Case {
    std::string environment;
    std::optional<std::string> variable;
    std::string root;
  };
  for (const Case& c : {
           Case{"production", "/tmp/root", "/"},
           Case{"development", "/tmp/root", "/"},
           Case{"", "/tmp/root", "/"},
           Case{"emulator", "/tmp/root", "/tmp/root"},
           Case{"emulator", "", "/"},
           Case{"emulator", std::nullopt, "/"},
       }) {
    ScopedEnv env(SYSTEM_ROOT_ENV, c.variable);
    EXPECT_EQ(system_root(c.environment), c.root) << c.environment;
  }
  ScopedEnv relative(SYSTEM_ROOT_ENV, "tmp/root");
  EXPECT_THROW(system_root("emulator"), std::invalid_argument);
  EXPECT_EQ(system_root("production"), "/");
}

TEST(SystemRootTest, PathsLieBelowTheRoot) {
  EXPECT_EQ(under_root("/", "/boot/config.txt"), "/boot/config.txt");
  EXPECT_EQ(under_root("/tmp/root", "/boot/config.txt"), "/tmp/root/boot/config.txt");
  EXPECT_EQ(under_root("/tmp/root/", "/etc/rc.local"), "/tmp/root/etc/rc.local");
}

}  // namespace
}  // namespace dcf::platform
