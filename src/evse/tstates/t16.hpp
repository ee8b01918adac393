#pragma once

#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// Waits for the car's session-stop notification.
class T16 : public TBase {
 public:
  static constexpr std::string_view NAME = "T16";
  explicit T16(const StateArgs& args) : TBase(args, NAME) {}

 protected:
  void _do() override {
    if (v2g_count(0x8C) != 0) {
      _next_state = "T17";
    }
  }
};

}  // namespace dcf::evse::tstates
