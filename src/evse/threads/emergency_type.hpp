#pragma once

namespace dcf::evse::threads {

// The two kinds of emergency the emergency thread reports: of the car, or of the station.
enum class EmergencyType { EV, EVSE };

}  // namespace dcf::evse::threads
