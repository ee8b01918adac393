#include "src/evse/store_sockets.hpp"

#include <string>
#include <utility>

#include "src/utils/constants.hpp"

namespace dcf::evse {

namespace {

// Written only by configure_store_sockets, before the threads that read it exist.
std::optional<config::StoreSockets> g_configured;

}  // namespace

void configure_store_sockets(std::optional<config::StoreSockets> sockets) {
  g_configured = std::move(sockets);
}

config::StoreSockets store_sockets() {
  if (g_configured) {
    return *g_configured;
  }
  return {utils::get_constant("redis", "volatile_socket").get<std::string>(),
          utils::get_constant("redis", "persistent_socket").get<std::string>()};
}

}  // namespace dcf::evse
