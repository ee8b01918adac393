#pragma once

namespace dcf::morlan::ocpp::testing {

// A private mount namespace with temporary file systems over /home and /var/run/redis, so that
// the station's fixed paths (the static file, the Redis sockets) are this process's own. Does
// nothing without the right to do so; station_paths() tells.
void enter_station_paths();
bool station_paths();
// The static file of two connectors at the station's path and the station's two socket paths
// leading to the Redis pair.
void lay_out_station_paths();

}  // namespace dcf::morlan::ocpp::testing
