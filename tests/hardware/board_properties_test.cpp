#include "hardware/board_properties.hpp"

#include <gtest/gtest.h>

#include "toolbox/errors.hpp"

namespace dcf::hardware {
namespace {

// First in the program: the configuration is unset until a test sets it.
TEST(BoardProperties, GettersRefuseUntilSetThenFollowTheLatestRecord) {
  for (auto getter :
       {&BoardProperties::get_buzzer_gpio_pin, &BoardProperties::get_power_loss_gpio_pin,
        &BoardProperties::get_rterm_gpio_pin}) {
    try {
      getter();
      FAIL() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(),
                   "Board configuration not set. Call "
                   "`BoardProperties.set_board_configuration(...)` first.");
    }
  }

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
