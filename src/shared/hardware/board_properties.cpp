#include "hardware/board_properties.hpp"

#include <atomic>
#include <memory>

#include "toolbox/errors.hpp"

namespace dcf::hardware {

namespace {

// Replaced whole; readers take a reference to the record they saw.
std::atomic<std::shared_ptr<const BoardConfig>>& board_cfg() {
  static std::atomic<std::shared_ptr<const BoardConfig>> cfg;
  return cfg;
}

}  // namespace

void BoardProperties::set_board_configuration(const BoardConfig& board_cfg_record) {
  board_cfg().store(std::make_shared<const BoardConfig>(board_cfg_record));
}

BoardConfig BoardProperties::requires_board_config() {
  const std::shared_ptr<const BoardConfig> cfg = board_cfg().load();
  if (!cfg) {
    throw RuntimeError(
        "Board configuration not set. Call `BoardProperties.set_board_configuration(...)` "
        "first.");
  }
  return *cfg;
}

std::optional<int> BoardProperties::get_buzzer_gpio_pin() {
  return requires_board_config().buzzer_gpio_pin;
}

std::optional<int> BoardProperties::get_power_loss_gpio_pin() {
  return requires_board_config().power_loss_gpio_pin;
}

std::optional<int> BoardProperties::get_rterm_gpio_pin() {
  return requires_board_config().r_term_gpio_pin;
}

}  // namespace dcf::hardware
