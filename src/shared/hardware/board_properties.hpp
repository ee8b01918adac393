#pragma once

#include <optional>

namespace dcf::hardware {

// The GPIO pins (Broadcom numbering) of the board-specific devices of one board version; none
// where the version has no such device. Immutable: another assignment is another record.
struct BoardConfig {
  std::optional<int> buzzer_gpio_pin;
  std::optional<int> power_loss_gpio_pin;
  std::optional<int> r_term_gpio_pin;

  bool operator==(const BoardConfig&) const = default;
};

// The board configuration of the process, set once at start-up (before the first reader of pins
// is built, and before any fork so that children inherit it). A replacement hands each reader
// the old or the new record whole. The getters refuse to answer before the configuration is set,
// with dcf::RuntimeError "Board configuration not set. Call
// `BoardProperties.set_board_configuration(...)` first."
class BoardProperties {
 public:
  static void set_board_configuration(const BoardConfig& board_cfg);

  static std::optional<int> get_buzzer_gpio_pin();
  static std::optional<int> get_power_loss_gpio_pin();
  static std::optional<int> get_rterm_gpio_pin();

 private:
  static BoardConfig requires_board_config();
};

}  // namespace dcf::hardware
