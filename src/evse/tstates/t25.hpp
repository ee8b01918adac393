#pragma once

#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// End of the EV emergency branch: duty cycle 100 %, 5 s pause, a wait for power-stage state 25;
// the session ends whether it came or not.
class T25 : public TBase {
 public:
  static constexpr std::string_view NAME = "T25";
  explicit T25(const StateArgs& args) : TBase(args, NAME) {}

 protected:
  void _do() override;
};

}  // namespace dcf::evse::tstates
