#pragma once

#include <optional>
#include <string>
#include <string_view>

// The rules for outside text that goes into an AT command line inside quotes: an APN (from BLE,
// the cloud, the set-up page) and a ping address. A quote or a line end in them would close the
// parameter and chain further commands, so they are refused instead.
namespace dcf::network::mobile {

inline constexpr std::size_t MAX_APN_LENGTH = 100;

// Why `apn` is no APN, or nothing when it is one: the empty text (no APN), or 1 to 100
// characters of ASCII letters, digits, ".", "-" and "_".
std::optional<std::string> apn_fault(std::string_view apn);
// The same as a dcf::ValueError naming the fault.
void check_apn(std::string_view apn);

// Why `address` is no ping address, or nothing: a host name or dotted IPv4 address of 1 to 253
// characters of ASCII letters, digits, "." and "-".
std::optional<std::string> ping_address_fault(std::string_view address);

}  // namespace dcf::network::mobile
