#pragma once

#include <cstdint>
#include <span>

namespace dcf::sim {

// Whether a schedules answer (V2G sub id 0x6C) fits its layout exactly: code, counted schedule
// tuples with counted entries, the energy behind its presence byte, then either 00 or the counted
// sales tariffs (each with its counted texts, entries, costs and digest) and the counted
// signature, and nothing after.
bool schedules_fit(std::span<const std::uint8_t> data);

}  // namespace dcf::sim
