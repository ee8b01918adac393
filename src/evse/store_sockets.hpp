#pragma once

#include <optional>

#include "config/handler.hpp"

namespace dcf::evse {

// The sockets of the volatile and persistent Redis servers that the charging side's records use:
// the paths of the constants table ("redis", "volatile_socket" / "persistent_socket") unless
// other ones were configured. Configure before any record is built and before any thread starts.
void configure_store_sockets(std::optional<config::StoreSockets> sockets);
config::StoreSockets store_sockets();

}  // namespace dcf::evse
