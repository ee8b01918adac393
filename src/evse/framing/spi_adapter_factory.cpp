/*
 * Provides a make_spi_adapter() that throws dcf::NotImplementedError on every call, so no adapter
 * is ever returned.
 */
#include "src/evse/framing/framinginterface.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::framing {

std::unique_ptr<SUTAdapter> make_spi_adapter(const LinkSettings&, FrameBacklog&) {
  throw dcf::NotImplementedError("The SPI link adapter is not available");
}

}  // namespace dcf::evse::framing
