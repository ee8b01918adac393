#pragma once

#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// Waits until the car has left pilot C, then sends power-stage code 14.
class T13 : public TBase {
 public:
  static constexpr std::string_view NAME = "T13";
  explicit T13(const StateArgs& args) : TBase(args, NAME) {}

 protected:
  void _do() override {
    using utils::ControlPilotState;
    const auto cp_state = _charge.get_cp_state();
    if (cp_state == ControlPilotState::A || cp_state == ControlPilotState::B) {
      _spi_stm32.set_state(14);
      _next_state = "T14";
    } else if (cp_state == ControlPilotState::C) {
      _logger.warning("Waiting CP not being in charge state");
    } else {
      throw dcf::RuntimeError("Unexpected cp_state " + cp_state_number(cp_state));
    }
  }
};

}  // namespace dcf::evse::tstates
