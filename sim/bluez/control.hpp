#pragma once

#include <chrono>

// How the fake BlueZ's control tool and fixture reach it.
namespace dcf::sim::bluez {

// The control socket's name in the fake's folder.
inline constexpr const char* CONTROL_SOCKET_NAME = "bluez.sock";
// The longest a control command may take (a phone's read of a slow characteristic).
inline constexpr std::chrono::seconds CONTROL_PATIENCE{30};

}  // namespace dcf::sim::bluez
