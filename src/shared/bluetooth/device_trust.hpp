#pragma once

#include <string>

#include "bluetooth/dbus/connection.hpp"
#include "bluetooth/dbus/value.hpp"

// Which devices the UART service answers: those the pairing agent let pair inside a pairing
// window. The mark is the device's "Trusted" in BlueZ, set by the agent as it accepts the
// pairing. BlueZ keeps it with the bond, across its own restarts and the station's, under the
// identity address of a phone that uses private addresses, and forgets it with the device: a
// pairing without bond takes it along when its link ends, a removed bond takes it along too. A
// device that paired otherwise (after the window, or through another agent without a question to
// this one) is not trusted.
namespace dcf::bluetooth {

// Marks the device as trusted; DBusException when BlueZ refuses or does not answer.
void trust_device(dbus::Connection& bus, const std::string& device);
// Whether BlueZ holds the device as trusted; false when it cannot tell.
bool is_trusted_device(dbus::Connection& bus, const std::string& device);
// The device that BlueZ names in the options of a read or a write; empty when none is named.
std::string device_in(const dbus::PropertyMap& options);

}  // namespace dcf::bluetooth
