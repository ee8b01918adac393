#pragma once

#include "config/handler.hpp"

namespace dcf::morlan::config::testing {

// The configuration store of this test process, configured once with the station's tables and
// schemas on the Redis pair, the example static file (one connector) and the shipped
// installation settings.
dcf::config::ConfigHandler& station_store();

// Path of the example static configuration file.
const char* example_static_cfg();

}  // namespace dcf::morlan::config::testing
