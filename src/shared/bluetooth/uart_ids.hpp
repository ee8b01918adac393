#pragma once

// The UART service and its two characteristics, as 16-bit UUIDs in text; BlueZ gets them as
// they stand.
namespace dcf::bluetooth {

inline constexpr const char* UART_SERVICE_UUID = "5000";
inline constexpr const char* UART_RX_CHARACTERISTIC_UUID = "5002";
inline constexpr const char* UART_TX_CHARACTERISTIC_UUID = "5001";

}  // namespace dcf::bluetooth
