#pragma once

#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// The normal end: waits for the car to be unplugged (pilot A); 5 s after entry the duty cycle
// goes back to 100 %, once.
class T17 : public TBase {
 public:
  static constexpr std::string_view NAME = "T17";
  explicit T17(const StateArgs& args);

 protected:
  void _do() override;

 private:
  const double _end;  // monotonic seconds
  bool _dc_changed = false;
};

}  // namespace dcf::evse::tstates
