#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/utils/enums.hpp"

// The power stage's 8-byte alarm word: bytes 0-1 power-module faults, bytes 2-5 power-module
// protections, bytes 6-7 the microcontroller's own alarms; each group one big-endian number whose
// bit n is the member of value n.
namespace dcf::morlan::stm32 {

enum class AlarmType : int { PM_FAULT = 0, PM_PROTECTION = 1, STM32 = 2 };

enum class PowerModuleFault : int {
  MODULE_LOCKOUT_OUTPUT_OVERVOLTAGE = 0,
  LOCKOUT_SHORT_CIRCUIT = 1,
  INTERNAL_OVERTEMPERATURE = 2,
  PFC_FAULT = 3,
  MODULE_FAN_FAULT = 4,
  INTERNAL_COMMUNICATION_ERROR = 5,
  DISCHARGE_CIRCUIT_BREAK = 7,
  DISCHARGE_CIRCUIT_DISCONNECTED = 8,
  LOCKOUT_CIRCUIT_FAULT = 9,
};

enum class PowerModuleProtection : int {
  INPUT_POWER_FAILURE = 0,
  INPUT_UNDERVOLTAGE = 1,
  INPUT_OVERVOLTAGE = 2,
  AC_IMBALANCE = 3,
  AC_OPEN_PHASE = 4,
  OVERTEMPERATURE_POWER_OFF = 5,
  LOW_TEMPERATURE_POWER_OFF = 6,
  SHUTDOWN_COMMUNICATION_FAILURE = 7,
  HARDWARE_ADDRESS_CONFLICT = 8,
  HARDWARE_ADDRESS_ERROR = 9,
  MODULE_NOT_PROPERLY_CONNECTED = 10,
  POWER_OFF_DUPLICATE_MODULE_SNS = 11,
  PFC_BUS_IMBALANCE = 12,
  PFC_BUS_OVERVOLTAGE_UNDERVOLTAGE = 13,
  IMBALANCED_OUTPUT_CAPACITOR_VOLTAGE = 16,
  OUTPUT_OVERVOLTAGE = 17,
  LOW_CAPACITOR_SERVICE_LIFE = 20,
  CLOCK_NOT_SYNCHRONIZED = 21,
};

enum class Stm32Alarm : int {
  OVERHEAT_PCB_ALARM = 0,
  OVERHEAT_CONTACT_ALARM = 1,
  FAN_ALARM = 2,
  POSITIVE_CONTACTOR_ALARM = 3,
  NEGATIVE_CONTACTOR_ALARM = 4,
  EMERGENCY_BUTTON_ALARM = 5,
  INSULATION_RESISTANCE_ALARM = 6,
  INSULATION_VOLTAGE_ALARM = 7,
  PROTECTION_CONDUCTOR = 8,
  RS485_COMMUNICATION_ALARM = 9,
  CAN_COMMUNICATION_ALARM = 10,
  SPI_COMMUNICATION_ALARM = 11,
  POWER_MODULE_ALARM = 12,
};

// One active alarm: a member of one of the three alarm tables, and only such a member.
class ParsedAlarm {
 public:
  using Member = std::variant<PowerModuleFault, PowerModuleProtection, Stm32Alarm>;

  explicit ParsedAlarm(PowerModuleFault alarm) : _alarm(alarm) {}
  explicit ParsedAlarm(PowerModuleProtection alarm) : _alarm(alarm) {}
  explicit ParsedAlarm(Stm32Alarm alarm) : _alarm(alarm) {}

  const Member& alarm() const { return _alarm; }
  AlarmType alarm_type() const;
  // The member's name ("EMERGENCY_BUTTON_ALARM").
  std::string_view alarm_name() const;
  // "ParsedAlarm(AlarmType.STM32, Stm32Alarm.EMERGENCY_BUTTON_ALARM)"
  std::string str() const;
  // "<ParsedAlarm(<AlarmType.STM32: 2>, <Stm32Alarm.EMERGENCY_BUTTON_ALARM: 5>)>"
  std::string repr() const;

  bool operator==(const ParsedAlarm&) const = default;

 private:
  Member _alarm;
};

// "[<ParsedAlarm(...)>, <ParsedAlarm(...)>]", as written after "Alarms: ".
std::string alarms_repr(const std::vector<ParsedAlarm>& alarms);

// The bytes that the highest member's bit of an alarm table needs.
template <typename E>
constexpr int bytearray_length() {
  int largest = 0;
  for (const auto& m : utils::EnumInfo<E>::MEMBERS) {
    largest = std::max(largest, static_cast<int>(m.value));
  }
  return largest / 8 + 1;
}

// The active members of one table in its group's bytes, in rising bit order.
template <typename E>
std::vector<ParsedAlarm> parse_group(std::span<const std::uint8_t> data);

// The active alarms of the whole word: faults, protections, then the microcontroller's.
// dcf::Error "Invalid alarm bytearray length" unless the word has 8 bytes.
std::vector<ParsedAlarm> parse_alarms(std::span<const std::uint8_t> alarms);

}  // namespace dcf::morlan::stm32

namespace dcf::utils {

template <>
struct EnumInfo<morlan::stm32::AlarmType> {
  using E = morlan::stm32::AlarmType;
  static constexpr std::string_view NAME = "AlarmType";
  static constexpr std::array<EnumMember<E>, 3> MEMBERS{
      {{E::PM_FAULT, "PM_FAULT"}, {E::PM_PROTECTION, "PM_PROTECTION"}, {E::STM32, "STM32"}}};
};

template <>
struct EnumInfo<morlan::stm32::PowerModuleFault> {
  using E = morlan::stm32::PowerModuleFault;
  static constexpr std::string_view NAME = "PowerModuleFault";
  static constexpr std::array<EnumMember<E>, 9> MEMBERS{{
      {E::MODULE_LOCKOUT_OUTPUT_OVERVOLTAGE, "MODULE_LOCKOUT_OUTPUT_OVERVOLTAGE"},
      {E::LOCKOUT_SHORT_CIRCUIT, "LOCKOUT_SHORT_CIRCUIT"},
      {E::INTERNAL_OVERTEMPERATURE, "INTERNAL_OVERTEMPERATURE"},
      {E::PFC_FAULT, "PFC_FAULT"},
      {E::MODULE_FAN_FAULT, "MODULE_FAN_FAULT"},
      {E::INTERNAL_COMMUNICATION_ERROR, "INTERNAL_COMMUNICATION_ERROR"},
      {E::DISCHARGE_CIRCUIT_BREAK, "DISCHARGE_CIRCUIT_BREAK"},
      {E::DISCHARGE_CIRCUIT_DISCONNECTED, "DISCHARGE_CIRCUIT_DISCONNECTED"},
      {E::LOCKOUT_CIRCUIT_FAULT, "LOCKOUT_CIRCUIT_FAULT"},
  }};
};

template <>
struct EnumInfo<morlan::stm32::PowerModuleProtection> {
  using E = morlan::stm32::PowerModuleProtection;
  static constexpr std::string_view NAME = "PowerModuleProtection";
  static constexpr std::array<EnumMember<E>, 18> MEMBERS{{
      {E::INPUT_POWER_FAILURE, "INPUT_POWER_FAILURE"},
      {E::INPUT_UNDERVOLTAGE, "INPUT_UNDERVOLTAGE"},
      {E::INPUT_OVERVOLTAGE, "INPUT_OVERVOLTAGE"},
      {E::AC_IMBALANCE, "AC_IMBALANCE"},
      {E::AC_OPEN_PHASE, "AC_OPEN_PHASE"},
      {E::OVERTEMPERATURE_POWER_OFF, "OVERTEMPERATURE_POWER_OFF"},
      {E::LOW_TEMPERATURE_POWER_OFF, "LOW_TEMPERATURE_POWER_OFF"},
      {E::SHUTDOWN_COMMUNICATION_FAILURE, "SHUTDOWN_COMMUNICATION_FAILURE"},
      {E::HARDWARE_ADDRESS_CONFLICT, "HARDWARE_ADDRESS_CONFLICT"},
      {E::HARDWARE_ADDRESS_ERROR, "HARDWARE_ADDRESS_ERROR"},
      {E::MODULE_NOT_PROPERLY_CONNECTED, "MODULE_NOT_PROPERLY_CONNECTED"},
      {E::POWER_OFF_DUPLICATE_MODULE_SNS, "POWER_OFF_DUPLICATE_MODULE_SNS"},
      {E::PFC_BUS_IMBALANCE, "PFC_BUS_IMBALANCE"},
      {E::PFC_BUS_OVERVOLTAGE_UNDERVOLTAGE, "PFC_BUS_OVERVOLTAGE_UNDERVOLTAGE"},
      {E::IMBALANCED_OUTPUT_CAPACITOR_VOLTAGE, "IMBALANCED_OUTPUT_CAPACITOR_VOLTAGE"},
      {E::OUTPUT_OVERVOLTAGE, "OUTPUT_OVERVOLTAGE"},
      {E::LOW_CAPACITOR_SERVICE_LIFE, "LOW_CAPACITOR_SERVICE_LIFE"},
      {E::CLOCK_NOT_SYNCHRONIZED, "CLOCK_NOT_SYNCHRONIZED"},
  }};
};

template <>
struct EnumInfo<morlan::stm32::Stm32Alarm> {
  using E = morlan::stm32::Stm32Alarm;
  static constexpr std::string_view NAME = "Stm32Alarm";
  static constexpr std::array<EnumMember<E>, 13> MEMBERS{{
      {E::OVERHEAT_PCB_ALARM, "OVERHEAT_PCB_ALARM"},
      {E::OVERHEAT_CONTACT_ALARM, "OVERHEAT_CONTACT_ALARM"},
      {E::FAN_ALARM, "FAN_ALARM"},
      {E::POSITIVE_CONTACTOR_ALARM, "POSITIVE_CONTACTOR_ALARM"},
      {E::NEGATIVE_CONTACTOR_ALARM, "NEGATIVE_CONTACTOR_ALARM"},
      {E::EMERGENCY_BUTTON_ALARM, "EMERGENCY_BUTTON_ALARM"},
      {E::INSULATION_RESISTANCE_ALARM, "INSULATION_RESISTANCE_ALARM"},
      {E::INSULATION_VOLTAGE_ALARM, "INSULATION_VOLTAGE_ALARM"},
      {E::PROTECTION_CONDUCTOR, "PROTECTION_CONDUCTOR"},
      {E::RS485_COMMUNICATION_ALARM, "RS485_COMMUNICATION_ALARM"},
      {E::CAN_COMMUNICATION_ALARM, "CAN_COMMUNICATION_ALARM"},
      {E::SPI_COMMUNICATION_ALARM, "SPI_COMMUNICATION_ALARM"},
      {E::POWER_MODULE_ALARM, "POWER_MODULE_ALARM"},
  }};
};

}  // namespace dcf::utils
