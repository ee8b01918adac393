#pragma once

#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// Hand-over towards energy transfer: one pass.
class T9 : public TBase {
 public:
  static constexpr std::string_view NAME = "T9";
  explicit T9(const StateArgs& args) : TBase(args, NAME) {}

 protected:
  void _do() override { _next_state = "T10"; }
};

}  // namespace dcf::evse::tstates
