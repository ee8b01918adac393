#pragma once

#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// Entry of the EVSE emergency branch: closes the charge and reports an emergency shutdown to the
// car on entry, then sends code 26.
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
