#pragma once

#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// Puts the power stage into energy transfer (code 6) at its first pass.
class T6 : public TBase {
 public:
  static constexpr std::string_view NAME = "T6";
  explicit T6(const StateArgs& args) : TBase(args, NAME) {}

 protected:
  void _do() override {
    _spi_stm32.set_state(6);
    _next_state = "T7";
  }
};

}  // namespace dcf::evse::tstates
