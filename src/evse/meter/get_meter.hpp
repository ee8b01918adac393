#pragma once

#include <memory>

#include "src/evse/meter/software_meter.hpp"

namespace dcf::evse {

// A new meter of the connector at every call: the software meter, the station's only kind.
std::unique_ptr<SoftwareMeter> get_meter(int conn_id);

}  // namespace dcf::evse
