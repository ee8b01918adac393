#pragma once

#include "src/evse/tstates/tbase.hpp"
#include "src/evse/whitebeet/whitebeet_flags.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::tstates {

// Energy flows; waits for the car's stop-charging request. A car whose demand lapsed has had its
// output zeroed by the DC stream: the station ends the session itself at once, through the EV
// emergency branch, rather than waiting for the module to give the silent car up.
class T10 : public TBase {
 public:
  static constexpr std::string_view NAME = "T10";
  explicit T10(const StateArgs& args) : TBase(args, NAME) {}

 protected:
  void _do() override {
    if (v2g_count(0x8A) != 0) {
      _next_state = "T11";
    } else if (_output.car_fell_silent()) {
      _logger.warning("The car fell silent in current demand: the station ends its session");
      _next_state = "T18";
      // The silent car's late session stop is then no emergency of its own; the flag holds in
      // the process whatever becomes of its change notice.
      try {
        _wb.flags.charge_stopped(true);
      } catch (...) {
        _logger.error("The session flags' change notice failed. " + current_error_text());
      }
    }
  }
};

}  // namespace dcf::evse::tstates
