#pragma once

// The names in which the peripheral talks to BlueZ over the system bus.
namespace dcf::bluetooth {

inline constexpr const char* BLUEZ_SERVICE_NAME = "org.bluez";
inline constexpr const char* GATT_MANAGER_IFACE = "org.bluez.GattManager1";
inline constexpr const char* LE_ADVERTISING_MANAGER_IFACE = "org.bluez.LEAdvertisingManager1";
inline constexpr const char* DBUS_OM_IFACE = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* DBUS_PROP_IFACE = "org.freedesktop.DBus.Properties";
inline constexpr const char* GATT_SERVICE_IFACE = "org.bluez.GattService1";
inline constexpr const char* GATT_CHRC_IFACE = "org.bluez.GattCharacteristic1";
inline constexpr const char* GATT_DESC_IFACE = "org.bluez.GattDescriptor1";
inline constexpr const char* LE_ADVERTISEMENT_IFACE = "org.bluez.LEAdvertisement1";
inline constexpr const char* AGENT_INTERFACE = "org.bluez.Agent1";
inline constexpr const char* AGENT_MANAGER_IFACE = "org.bluez.AgentManager1";
inline constexpr const char* ADAPTER_IFACE = "org.bluez.Adapter1";
inline constexpr const char* DEVICE_IFACE = "org.bluez.Device1";
// The capability the agent registers with. With it the kernel asks the agent about a new pairing
// (a number to compare, or a Just Works pairing to authorise), which is what lets the agent keep
// new phones to the pairing window; with "NoInputNoOutput" it would pair them all without a
// question.
inline constexpr const char* AGENT_CAPABILITY = "DisplayYesNo";

}  // namespace dcf::bluetooth
