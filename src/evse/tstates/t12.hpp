#pragma once

#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// Waits, without a time-out, until the power stage has stopped (state 13).
class T12 : public TBase {
 public:
  static constexpr std::string_view NAME = "T12";
  explicit T12(const StateArgs& args) : TBase(args, NAME) {}

 protected:
  void _do() override {
    if (_spi_stm32.get_state() == 13) {
      _next_state = "T13";
    }
  }
};

}  // namespace dcf::evse::tstates
