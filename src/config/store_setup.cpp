#include "src/config/store_setup.hpp"

#include "src/config/property_tables.hpp"
#include "src/config/schemas.hpp"

namespace dcf::morlan::config {

void configure_store(std::string static_cfg_path, const dcf::config::StoreSockets& sockets) {
  dcf::config::ConfigHandler::configure(std::move(static_cfg_path), CFG(), STATIC_CFG(),
                                        DYNAMIC_PTY(), &get_pty_schema, sockets);
}

}  // namespace dcf::morlan::config
