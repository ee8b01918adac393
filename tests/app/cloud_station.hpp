// The two-connector station of resources/config_static_two_connectors.cfg with its cloud link:
// each connector has a device of its own, with its own key and broker, at the hub simulator
// started in the station's namespace.
#pragma once

#include <string>
#include <vector>

#include "tests/app/station_namespace.hpp"

namespace dcf::testing::station {

// The connectors' device ids and keys, by connector.
const std::vector<std::string>& cloud_devices();
const std::vector<std::string>& cloud_keys();

// The two-connector static file with the hub's host and each connector's device and key.
std::string cloud_static_cfg();

// The station with that file and its hub, on the device simulator in `sim_dir`, with the test
// CA's files in `ca_dir`.
StationSetup cloud_setup(const std::string& sim_dir, const std::string& ca_dir);

// The station with every service on, as scripts/run starts it: the cloud setup, OCPP on with the
// scripted central system (its files in `central_dir`) and the private bus with the fake BlueZ;
// the reader keeps its gain.
StationSetup every_service_setup(const std::string& sim_dir, const std::string& ca_dir,
                                 const std::string& central_dir);

}  // namespace dcf::testing::station
