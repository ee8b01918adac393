#pragma once

#include "config/handler.hpp"

namespace dcf::morlan::webserver::testing {

// The station's store on the Redis pair, emptied and loaded afresh, with the static INTERNAL
// min_power_fb 1000 and max_power_fb 30000, and the station's services that the set-up tabs
// read. The first call builds this process's UI_FIELDS with the time zones Africa/Abidjan and
// Europe/Madrid listed.
config::ConfigHandler& fresh_setup_world();

// Sets a static property of the loaded store.
void set_static(const char* section, const char* pty, const toolbox::Json& value);

}  // namespace dcf::morlan::webserver::testing
