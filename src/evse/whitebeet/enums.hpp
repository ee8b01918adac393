#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "src/utils/enums.hpp"

// The four one-byte enumerations of the module's messages. Each converts from its byte with
// dcf::utils::enum_from_value (dcf::ValueError "6 is not a valid WBStatusCode" for a byte that
// is no member), gives its member name with enum_name and prints as "SLACState.RUNNING".
namespace dcf::evse::whitebeet {

// The station status sent to the car with the DC charging parameters.
enum class EvseStatus : std::uint8_t {
  READY = 0,
  NOT_READY = 1,
  SHUTDOWN = 2,
  UTILITY_INTERRUPT_EVENT = 3,
  ISOLATION_MONITORING_ACTIVE = 4,
  EMERGENCY_SHUTDOWN = 5,
  MALFUNCTION = 6
};

// The isolation level reported to the car.
enum class IsolationLevel : std::uint8_t {
  INVALID = 0,
  VALID = 1,
  WARNING = 2,
  FAULT = 3,
  NO_IMD = 4
};

// The state of the module's SLAC service.
enum class SLACState : std::uint8_t {
  NOT_INITIALIZED = 0,
  IDLE = 1,
  STARTING = 2,
  STARTED_BUT_NOT_RUNNING = 3,
  RUNNING = 4,
  READY = 5,
  FAILURE = 6
};

// The first payload byte of every answer of the module.
enum class WBStatusCode : std::uint8_t {
  ACCEPTED = 0,
  BUSY = 1,
  UNKNOWN_SUB_ID = 2,
  UNKNOWN_COMMAND = 3,
  MALFORMED_DATA = 4,
  UNEXPECTED_MESSAGE = 5,
  INTERNAL_ERROR = 255
};

}  // namespace dcf::evse::whitebeet

namespace dcf::utils {

template <>
struct EnumInfo<evse::whitebeet::EvseStatus> {
  using E = evse::whitebeet::EvseStatus;
  static constexpr std::string_view NAME = "EvseStatus";
  static constexpr std::array<EnumMember<E>, 7> MEMBERS{
      {{E::READY, "READY"},
       {E::NOT_READY, "NOT_READY"},
       {E::SHUTDOWN, "SHUTDOWN"},
       {E::UTILITY_INTERRUPT_EVENT, "UTILITY_INTERRUPT_EVENT"},
       {E::ISOLATION_MONITORING_ACTIVE, "ISOLATION_MONITORING_ACTIVE"},
       {E::EMERGENCY_SHUTDOWN, "EMERGENCY_SHUTDOWN"},
       {E::MALFUNCTION, "MALFUNCTION"}}};
};

template <>
struct EnumInfo<evse::whitebeet::IsolationLevel> {
  using E = evse::whitebeet::IsolationLevel;
  static constexpr std::string_view NAME = "IsolationLevel";
  static constexpr std::array<EnumMember<E>, 5> MEMBERS{{{E::INVALID, "INVALID"},
                                                         {E::VALID, "VALID"},
                                                         {E::WARNING, "WARNING"},
                                                         {E::FAULT, "FAULT"},
                                                         {E::NO_IMD, "NO_IMD"}}};
};

template <>
struct EnumInfo<evse::whitebeet::SLACState> {
  using E = evse::whitebeet::SLACState;
  static constexpr std::string_view NAME = "SLACState";
  static constexpr std::array<EnumMember<E>, 7> MEMBERS{
      {{E::NOT_INITIALIZED, "NOT_INITIALIZED"},
       {E::IDLE, "IDLE"},
       {E::STARTING, "STARTING"},
       {E::STARTED_BUT_NOT_RUNNING, "STARTED_BUT_NOT_RUNNING"},
       {E::RUNNING, "RUNNING"},
       {E::READY, "READY"},
       {E::FAILURE, "FAILURE"}}};
};

template <>
struct EnumInfo<evse::whitebeet::WBStatusCode> {
  using E = evse::whitebeet::WBStatusCode;
  static constexpr std::string_view NAME = "WBStatusCode";
  static constexpr std::array<EnumMember<E>, 7> MEMBERS{
      {{E::ACCEPTED, "ACCEPTED"},
       {E::BUSY, "BUSY"},
       {E::UNKNOWN_SUB_ID, "UNKNOWN_SUB_ID"},
       {E::UNKNOWN_COMMAND, "UNKNOWN_COMMAND"},
       {E::MALFORMED_DATA, "MALFORMED_DATA"},
       {E::UNEXPECTED_MESSAGE, "UNEXPECTED_MESSAGE"},
       {E::INTERNAL_ERROR, "INTERNAL_ERROR"}}};
};

}  // namespace dcf::utils
