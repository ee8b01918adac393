#pragma once

#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// Energy flows; waits for the car's stop-charging request.
class T10 : public TBase {
 public:
  static constexpr std::string_view NAME = "T10";
  explicit T10(const StateArgs& args) : TBase(args, NAME) {}

 protected:
  void _do() override {
    if (v2g_count(0x8A) != 0) {
      _next_state = "T11";
    }
  }
};

}  // namespace dcf::evse::tstates
