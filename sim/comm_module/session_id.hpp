#pragma once

#include <cstdint>
#include <vector>

namespace dcf::sim {

// The id the module gives a new V2G session: 8 random bytes, new for every session, as the
// module makes one whatever id the car offers.
std::vector<std::uint8_t> new_session_id();

}  // namespace dcf::sim
