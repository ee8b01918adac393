#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dcf::network::mobile {

// The APN of each operator code (the first five digits of an IMSI: country and network code),
// in the table's order.
using ApnEntry = std::pair<std::string_view, std::string_view>;
extern const std::array<ApnEntry, 52> APN_DATA;

// The APN of an operator code, by exact key; nothing for a code the table lacks.
std::optional<std::string> apn_for_operator(std::string_view code);

}  // namespace dcf::network::mobile
