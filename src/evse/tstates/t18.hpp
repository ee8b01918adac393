#pragma once

#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// Entry of the EV emergency branch: the output to 0 A and the charge closed on entry, then code
// 18.
class T18 : public TBase {
 public:
  static constexpr std::string_view NAME = "T18";
  explicit T18(const StateArgs& args) : TBase(args, NAME) {
    _output.stop("EV emergency");
    _stop_charge();
  }

 protected:
  void _do() override {
    _spi_stm32.set_state(18);
    _next_state = "T25";
  }
};

}  // namespace dcf::evse::tstates
