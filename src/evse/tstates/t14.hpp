#pragma once

#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// Winds the power stage down (code 15) at its first pass.
class T14 : public TBase {
 public:
  static constexpr std::string_view NAME = "T14";
  explicit T14(const StateArgs& args) : TBase(args, NAME) {}

 protected:
  void _do() override {
    _spi_stm32.set_state(15);
    _next_state = "T15";
  }
};

}  // namespace dcf::evse::tstates
