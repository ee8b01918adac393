#pragma once

#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// Wind-down of the power stage: one pass.
class T15 : public TBase {
 public:
  static constexpr std::string_view NAME = "T15";
  explicit T15(const StateArgs& args) : TBase(args, NAME) {}

 protected:
  void _do() override { _next_state = "T16"; }
};

}  // namespace dcf::evse::tstates
