#pragma once

#include "src/evse/comm_module/v2g_parameters.hpp"

namespace dcf::evse {

// The station's V2G identity and capabilities, handed to the communication module at the start
// of every high-level session. The same on every station and connector; never changed.
inline const comm_module::EvseConfiguration EVSE_CONFIG{
    .evse_id_DIN = "+49*123*456*789",
    .evse_id_ISO = "DE*A23*E45B*78C",
    .protocol = {0, 1},
    .payment_method = {0},
    .energy_transfer_mode = {0, 1, 2, 3},
    .certificate_installation_support = false,
    .certificate_update_support = false,
};

}  // namespace dcf::evse
