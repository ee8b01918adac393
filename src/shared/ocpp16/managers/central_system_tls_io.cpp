/*
 * Compiles LinkOver for TLS; Beast's websocket/ssl.hpp supplies the teardown it needs.
 */
#include <boost/beast/websocket/ssl.hpp>

#include "ocpp16/managers/central_system_link.hpp"

namespace dcf::ocpp16::opening {

template class LinkOver<TlsStream>;

}  // namespace dcf::ocpp16::opening
