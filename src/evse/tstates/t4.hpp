#pragma once

#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// On entry: isolation valid, station ready (each published with the flag set), cable check
// reported finished. Then waits for the car's pre-charge and puts the power stage into state 5.
class T4 : public TBase {
 public:
  static constexpr std::string_view NAME = "T4";
  explicit T4(const StateArgs& args);

 protected:
  void _do() override;
};

}  // namespace dcf::evse::tstates
