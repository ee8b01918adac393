#pragma once

#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// Waits for the car's cable-check request.
class T3 : public TBase {
 public:
  static constexpr std::string_view NAME = "T3";
  explicit T3(const StateArgs& args) : TBase(args, NAME) {}

 protected:
  void _do() override {
    if (v2g_count(0x87) != 0) {
      _next_state = "T4";
    }
  }
};

}  // namespace dcf::evse::tstates
