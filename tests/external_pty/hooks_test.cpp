// The supervisor's hook: a reboot when the OCPP settings are written from outside.
#include <gtest/gtest.h>

#include "src/config/external_pty_hooks/external_pty_hooks.hpp"
#include "system/reboot.hpp"
#include "tests/external_pty/world.hpp"

namespace dcf::morlan::config {
namespace {

using dcf::config::ConfigHandler;
using dcf::config::testing::World;

class ExternalPtyHooksTest : public ::testing::Test {
 protected:
  void SetUp() override { World::get().reset(); }
  // Whether a reboot for "ocpp_conf" is filed; forgets every filed one.
  static bool take_ocpp_reboot() {
    auto& ri = World::get().volatile_ri;
    bool filed = false;
    for (const auto& [field, value] : ri.hgetall(system::Reboot::_next_reboot_key)) {
      filed = filed || toolbox::dump_json(value).find("ocpp_conf") != std::string::npos;
    }
    ri.delete_(Json::array({system::Reboot::_next_reboot_key}));
    return filed;
  }
};

TEST_F(ExternalPtyHooksTest, OcppSettingsRequestAReboot) {
  static ExternalPropertyHooks* hooks = &ExternalPropertyHooks::install();
  auto& epi = World::get().epi;
  epi.set("ocpp", "1");
  EXPECT_TRUE(take_ocpp_reboot());
  epi.set("ocpp", "1");  // unchanged: no hook, no reboot
  EXPECT_FALSE(take_ocpp_reboot());
  epi.set("ocpp", "0");
  EXPECT_TRUE(take_ocpp_reboot());

  struct Case {
    std::string pty;
    int ocpp;
    bool reboot;
  };
  for (const Case& c : std::vector<Case>{{"ocpp_id", 1, true},
                                         {"ocpp_addr", 1, true},
                                         {"ocpp_id", 0, false},
                                         {"ocpp_addr", 0, false},
                                         {"power", 1, false}}) {
    ConfigHandler::instance().set_config("BASIC", "ocpp", c.ocpp);
    hooks->hook(c.pty, "x", std::nullopt, std::nullopt);
    EXPECT_EQ(take_ocpp_reboot(), c.reboot) << c.pty << " with ocpp " << c.ocpp;
  }
}

}  // namespace
}  // namespace dcf::morlan::config
