#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string_view>

// The time limits of a session as a real car and its module keep them, by name, with the values
// real ISO and DIN cars use. The car gives up, ending its session the way a real car
// does, when the station leaves one of its limits unmet; the module ends the session on its two.
//
//   name                 ISO     DIN     set by
//   communication_setup  20 s    20 s    V2G_EVCC_CommunicationSetup_Timeout
//   authorization        60 s    60 s    V2G_EVCC_Ongoing_Timeout
//   charge_parameter     60 s    60 s    V2G_EVCC_Ongoing_Timeout
//   cable_check          40 s    38 s    V2G_EVCC_CableCheck_Timeout
//   pre_charge           7 s     7 s     V2G_EVCC_PreCharge_Timeout
//   power_delivery       5 s     5 s     V2G_EVCC_Msg_Timeout of PowerDeliveryReq
//   message              2 s     2 s     V2G_EVCC_Msg_Timeout of the other requests
//   current_demand       0.25 s  0.25 s  V2G_EVCC_Msg_Timeout of CurrentDemandReq
//   dc_update            0.5 s   0.5 s   the module, on the station's DC updates
//   sequence             60 s    60 s    V2G_SECC_Sequence_Timeout, the module's
//
// What each bounds: communication_setup, from the car's matching to the station listening;
// authorization and charge_parameter, from the car's request to the station's grant or
// schedules; cable_check, from the car's request to the station's end of the check; pre_charge,
// from its start to the station's present voltage within the car's window of its target;
// power_delivery, from the car's start or stop request to the station's answer; dc_update, the
// gap between two DC updates once they began; sequence, the car's silence in a session.
//
// The module answers the car's other requests itself, at once: "ongoing" while the station has
// not decided, present values from the station's last DC update. So `message` and
// `current_demand` bind the station only through the module's `dc_update`. A scenario may loosen
// any limit by name, never tighten one; the car's summary lists what was loosened.
namespace dcf::sim::car {

enum class Limit {
  communication_setup,
  authorization,
  charge_parameter,
  cable_check,
  pre_charge,
  power_delivery,
  message,
  current_demand,
  dc_update,
  sequence,
};

std::string_view limit_name(Limit limit);
std::optional<Limit> limit_named(std::string_view name);
// The standard's value for the protocol, in seconds.
double standard_seconds(Limit limit, bool iso);

class Limits {
 public:
  // `loosened`: seconds by limit, each at least the standard's.
  Limits(bool iso = true, std::map<Limit, double> loosened = {})
      : _iso(iso), _loosened(std::move(loosened)) {}

  double seconds(Limit limit) const;
  std::chrono::nanoseconds duration(Limit limit) const;
  const std::map<Limit, double>& loosened() const { return _loosened; }

 private:
  bool _iso;
  std::map<Limit, double> _loosened;
};

}  // namespace dcf::sim::car
