#pragma once

#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// Entry of the EVSE emergency branch: the output to 0 A, the charge closed and an emergency
// shutdown reported to the car on entry, then code 26.
class T26 : public TBase {
 public:
  static constexpr std::string_view NAME = "T26";
  explicit T26(const StateArgs& args);

 protected:
  void _do() override {
    _spi_stm32.set_state(26);
    _next_state = "T34";
  }
};

}  // namespace dcf::evse::tstates
