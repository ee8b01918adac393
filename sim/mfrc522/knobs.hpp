#pragma once

#include <string>
#include <string_view>

#include "sim/mfrc522/chip.hpp"

namespace dcf::sim::mfrc522 {

// The reader chip's knobs as text commands of the simulator's control interface:
//   card place <uid hex>     a card of that UID (8, 14 or 20 hex digits) enters the field
//   card remove <uid hex>    it leaves the field
//   card clear               every card leaves
//   cards                    the UIDs in the field, one per line
//   unplugged on|off         the reader stops or starts answering (VersionReg reads 0)
//   noise <gain>|off         noise received from that receiver gain (0-7) up
// Returns "ok" or the answer; dcf::ValueError with a clear text for a bad command.
std::string run_knob(Chip& chip, std::string_view command);

}  // namespace dcf::sim::mfrc522
