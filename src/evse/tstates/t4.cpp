#include "src/evse/tstates/t4.hpp"

#include "src/evse/whitebeet/whitebeet_flags.hpp"

namespace dcf::evse::tstates {

T4::T4(const StateArgs& args) : TBase(args, NAME) {
  _wb.flags.isolation_level(whitebeet::IsolationLevel::VALID);
  _wb.flags.status(whitebeet::EvseStatus::READY);
  _wb.v2gEvseSetCableCheckFinished(true);
}

void T4::_do() {
  if (v2g_count(0x88) != 0) {
    _spi_stm32.set_state(5);
    _next_state = "T5";
  }
}

}  // namespace dcf::evse::tstates
