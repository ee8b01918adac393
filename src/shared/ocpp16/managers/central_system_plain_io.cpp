/*
 * Compiles the LinkOver members for the plain TCP stream.
 */
#include "ocpp16/managers/central_system_link.hpp"

namespace dcf::ocpp16::opening {

template class LinkOver<boost::beast::tcp_stream>;

}  // namespace dcf::ocpp16::opening
