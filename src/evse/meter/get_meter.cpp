/*
 * Creates a separate SoftwareMeter per call, owned by the caller.
 */
#include "src/evse/meter/get_meter.hpp"

namespace dcf::evse {

std::unique_ptr<SoftwareMeter> get_meter(int conn_id) {
  return std::make_unique<SoftwareMeter>(conn_id);
}

}  // namespace dcf::evse
