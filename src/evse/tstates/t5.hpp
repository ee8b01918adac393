#pragma once

#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// Waits for the car's start-charging request.
class T5 : public TBase {
 public:
  static constexpr std::string_view NAME = "T5";
  explicit T5(const StateArgs& args) : TBase(args, NAME) {}

 protected:
  void _do() override {
    if (v2g_count(0x89) != 0) {
      _next_state = "T6";
    }
  }
};

}  // namespace dcf::evse::tstates
