#include "hardware/board_properties.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "toolbox/errors.hpp"

namespace dcf::hardware {
namespace {

// A fresh process of this program, where nothing has set the configuration yet.
TEST(BoardProperties, GettersRefuseUntilSetThenFollowTheLatestRecord) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        int refused = 0;
        for (auto getter :
             {&BoardProperties::get_buzzer_gpio_pin, &BoardProperties::get_power_loss_gpio_pin,
              &BoardProperties::get_rterm_gpio_pin}) {
          try {
            getter();
          } catch (const RuntimeError& e) {
            refused += std::string(e.what()) ==
                       "Board configuration not set. Call "
                       "`BoardProperties.set_board_configuration(...)` first.";
          }
        }
        std::_Exit(refused == 3 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  BoardProperties::set_board_configuration({});
  EXPECT_EQ(BoardProperties::get_buzzer_gpio_pin(), std::nullopt);
  EXPECT_EQ(BoardProperties::get_power_loss_gpio_pin(), std::nullopt);
  EXPECT_EQ(BoardProperties::get_rterm_gpio_pin(), std::nullopt);

  BoardProperties::set_board_configuration({.r_term_gpio_pin = 17});
  EXPECT_EQ(BoardProperties::get_rterm_gpio_pin(), 17);
  EXPECT_EQ(BoardProperties::get_power_loss_gpio_pin(), std::nullopt);

  // Pin 0 is a pin, not "none".
  BoardProperties::set_board_configuration({4, 0, 27});
  EXPECT_EQ(BoardProperties::get_buzzer_gpio_pin(), 4);
  EXPECT_EQ(BoardProperties::get_power_loss_gpio_pin(), 0);
  EXPECT_EQ(BoardProperties::get_rterm_gpio_pin(), 27);
  EXPECT_EQ((BoardConfig{4, 0, 27}),
            (BoardConfig{.buzzer_gpio_pin = 4, .power_loss_gpio_pin = 0, .r_term_gpio_pin = 27}));
}

}  // namespace
}  // namespace dcf::hardware
