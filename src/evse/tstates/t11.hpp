#pragma once

#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// Closes the charge on entry (record stopped, end message queued, record saved), then stops the
// power stage (code 11).
class T11 : public TBase {
 public:
  static constexpr std::string_view NAME = "T11";
  explicit T11(const StateArgs& args) : TBase(args, NAME) { _stop_charge(); }

 protected:
  void _do() override {
    _spi_stm32.set_state(11);
    _next_state = "T12";
  }
};

}  // namespace dcf::evse::tstates
