#pragma once

#include <string>
#include <vector>

#include "sim/central_system/record_check/rules/profile_model.hpp"

namespace dcf::sim::central_system {

// The failures of a GetCompositeSchedule answer "Accepted": the schedule OCPP 1.6 requires
// with it (scheduleStart, and a chargingSchedule of at least one period), and, where the model
// knows every profile of the charge point and each that bears on the connector is Absolute and
// does not recur, the schedule against those profiles: never above the limit they set, a period
// or the schedule's end where their limit ends, and no end while they still limit. The answer's
// start is taken to lie within the second its scheduleStart names.
std::vector<std::string> composite_schedule_failures(const Json& request, const Json& answer,
                                                     const ProfileModel& model);

}  // namespace dcf::sim::central_system
