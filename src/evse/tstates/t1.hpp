#pragma once

#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// Waits in pilot B for the car's pilot C, then starts the charge and the power stage.
class T1 : public TBase {
 public:
  static constexpr std::string_view NAME = "T1";
  explicit T1(const StateArgs& args) : TBase(args, NAME) {}

 protected:
  void _do() override {
    const auto cp_state = _charge.get_cp_state();
    if (cp_state == utils::ControlPilotState::C) {
      _start_charge();
      _spi_stm32.set_state(2);
      _next_state = "T2";
    } else if (cp_state != utils::ControlPilotState::B) {
      throw dcf::RuntimeError("Invalid charge point control pilot state: " +
                              cp_state_number(cp_state));
    }
  }
};

}  // namespace dcf::evse::tstates
