#pragma once

#include <string>

#include "config/handler.hpp"

namespace dcf::morlan::config {

// Hands the station's property tables (CFG, STATIC_CFG, DYNAMIC_PTY) and the schema look-up to
// the configuration store. Called once by the supervisor, after the connector count was set up
// from the same static file and before any process is forked.
void configure_store(std::string static_cfg_path, const dcf::config::StoreSockets& sockets = {});

}  // namespace dcf::morlan::config
