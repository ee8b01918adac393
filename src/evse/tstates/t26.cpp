#include "src/evse/tstates/t26.hpp"

#include "src/evse/whitebeet/whitebeet_flags.hpp"

namespace dcf::evse::tstates {

T26::T26(const StateArgs& args) : TBase(args, NAME) {
  _output.stop("EVSE emergency");
  _stop_charge();
  _wb.flags.status(whitebeet::EvseStatus::EMERGENCY_SHUTDOWN);
}

}  // namespace dcf::evse::tstates
