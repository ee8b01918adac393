#pragma once

#include "error_reporting/handler.hpp"
#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// Matching with the car, the start of the V2G service, the car's announcement, its
// authorisation and the hand-over to the charge start once the car asked for its schedules.
class T0 : public TBase {
 public:
  static constexpr std::string_view NAME = "T0";
  explicit T0(const StateArgs& args);

  bool car_connected_handled = false;

 protected:
  void _do() override;

 private:
  void _slac_match_process();
  void _authorization_process();

  // Set once per visit, by the steps alone.
  bool _slac_completed = false;
  bool _authorization_status = false;
  bool _high_level_comm = false;
  // Faults filed without a connector: station-wide.
  error_reporting::ErrorHandler _error_handler;
};

}  // namespace dcf::evse::tstates
