#pragma once

#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// Waits, without a time-out, until the power stage has taken the start (state 4).
class T2 : public TBase {
 public:
  static constexpr std::string_view NAME = "T2";
  explicit T2(const StateArgs& args) : TBase(args, NAME) {}

 protected:
  void _do() override {
    if (_spi_stm32.get_state() == 4) {
      _next_state = "T3";
    }
  }
};

}  // namespace dcf::evse::tstates
