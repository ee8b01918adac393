#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

// The system's own integer enumerations. Each has one table of members in declaration order;
// a member is found by name (exact case) or by value, compares equal to its integer value,
// prints as "Class.MEMBER" and is written to JSON as its bare integer.
namespace dcf::utils {

// States of the control-pilot signal (IEC 61851-1 letters).
enum class ControlPilotState : int { A = 0, B = 1, C = 2, D = 3, E = 4, F = 5 };

// Photovoltaic charging modes.
enum class PVMode : int { MINIMUM = 0, EXCLUSIVE = 1, BOOST = 2, STOP = 3 };

// The installation the charger is connected to.
enum class InstallationType : int {
  MONOPHASIC = 0,
  TRIPHASIC = 1,
  PV_MONOPHASIC = 2,
  PV_TRIPHASIC = 3
};

// Phase arrangement of a meter.
enum class Phase : int { MONOPHASIC = 0, TRIPHASIC = 1 };

// Make of the external energy meter.
enum class MeterType : int {
  CARLO_GAVAZZI = 0,
  PHOENIX_CONTACT = 1,
  SACI = 2,
  EASTRON = 3,
  UNKNOWN = 999
};

template <typename E>
struct EnumMember {
  E value;
  std::string_view name;
};

template <typename E>
struct EnumInfo;

template <>
struct EnumInfo<ControlPilotState> {
  using E = ControlPilotState;
  static constexpr std::string_view NAME = "ControlPilotState";
  static constexpr std::array<EnumMember<E>, 6> MEMBERS{
      {{E::A, "A"}, {E::B, "B"}, {E::C, "C"}, {E::D, "D"}, {E::E, "E"}, {E::F, "F"}}};
};

template <>
struct EnumInfo<PVMode> {
  using E = PVMode;
  static constexpr std::string_view NAME = "PVMode";
  static constexpr std::array<EnumMember<E>, 4> MEMBERS{{{E::MINIMUM, "MINIMUM"},
                                                         {E::EXCLUSIVE, "EXCLUSIVE"},
                                                         {E::BOOST, "BOOST"},
                                                         {E::STOP, "STOP"}}};
};

template <>
struct EnumInfo<InstallationType> {
  using E = InstallationType;
  static constexpr std::string_view NAME = "InstallationType";
  static constexpr std::array<EnumMember<E>, 4> MEMBERS{{{E::MONOPHASIC, "MONOPHASIC"},
                                                         {E::TRIPHASIC, "TRIPHASIC"},
                                                         {E::PV_MONOPHASIC, "PV_MONOPHASIC"},
                                                         {E::PV_TRIPHASIC, "PV_TRIPHASIC"}}};
};

template <>
struct EnumInfo<Phase> {
  using E = Phase;
  static constexpr std::string_view NAME = "Phase";
  static constexpr std::array<EnumMember<E>, 2> MEMBERS{
      {{E::MONOPHASIC, "MONOPHASIC"}, {E::TRIPHASIC, "TRIPHASIC"}}};
};

template <>
struct EnumInfo<MeterType> {
  using E = MeterType;
  static constexpr std::string_view NAME = "MeterType";
  static constexpr std::array<EnumMember<E>, 5> MEMBERS{{{E::CARLO_GAVAZZI, "CARLO_GAVAZZI"},
                                                         {E::PHOENIX_CONTACT, "PHOENIX_CONTACT"},
                                                         {E::SACI, "SACI"},
                                                         {E::EASTRON, "EASTRON"},
                                                         {E::UNKNOWN, "UNKNOWN"}}};
};

template <typename E>
concept IntEnum = requires {
  { EnumInfo<E>::NAME } -> std::convertible_to<std::string_view>;
  EnumInfo<E>::MEMBERS;
};

// All members in declaration order.
template <IntEnum E>
constexpr const auto& enum_members() {
  return EnumInfo<E>::MEMBERS;
}

template <IntEnum E>
constexpr int enum_value(E member) {
  return static_cast<int>(member);
}

template <IntEnum E>
constexpr std::string_view enum_name(E member) {
  for (const auto& m : EnumInfo<E>::MEMBERS) {
    if (m.value == member) {
      return m.name;
    }
  }
  return {};
}

// "ControlPilotState.C"
template <IntEnum E>
std::string to_string(E member) {
  std::string out(EnumInfo<E>::NAME);
  out += '.';
  out += enum_name(member);
  return out;
}

// "<ControlPilotState.C: 2>", the debug form.
template <IntEnum E>
std::string to_repr(E member) {
  return "<" + to_string(member) + ": " + std::to_string(enum_value(member)) + ">";
}

// The member of that name (case counts); dcf::KeyError carrying the name otherwise.
template <IntEnum E>
E enum_from_name(std::string_view name) {
  for (const auto& m : EnumInfo<E>::MEMBERS) {
    if (m.name == name) {
      return m.value;
    }
  }
  throw dcf::KeyError(std::string(name));
}

template <IntEnum E>
constexpr std::optional<E> enum_find_value(int64_t value) {
  for (const auto& m : EnumInfo<E>::MEMBERS) {
    if (static_cast<int64_t>(m.value) == value) {
      return m.value;
    }
  }
  return std::nullopt;
}

// The member of that value; dcf::ValueError "4 is not a valid MeterType" otherwise.
template <IntEnum E>
E enum_from_value(int64_t value) {
  if (const auto member = enum_find_value<E>(value)) {
    return *member;
  }
  throw dcf::ValueError(std::to_string(value) + " is not a valid " +
                        std::string(EnumInfo<E>::NAME));
}

// A member equals its integer value.
template <IntEnum E>
constexpr bool operator==(E member, int64_t value) {
  return static_cast<int64_t>(member) == value;
}

// JSON: the bare integer. Reading checks the value (dcf::ValueError for a value no member has,
// dcf::TypeError for a non-integer).
void to_json(toolbox::Json& json, ControlPilotState member);
void to_json(toolbox::Json& json, PVMode member);
void to_json(toolbox::Json& json, InstallationType member);
void to_json(toolbox::Json& json, Phase member);
void to_json(toolbox::Json& json, MeterType member);
void from_json(const toolbox::Json& json, ControlPilotState& member);
void from_json(const toolbox::Json& json, PVMode& member);
void from_json(const toolbox::Json& json, InstallationType& member);
void from_json(const toolbox::Json& json, Phase& member);
void from_json(const toolbox::Json& json, MeterType& member);

// Cloud meter codes, keyed by local member; the row without member is "no meter type". The one
// source of both conversions below. SACI and UNKNOWN have no code.
struct MeterCode {
  std::optional<MeterType> local;
  int kastel;
};
inline constexpr std::array<MeterCode, 4> METERTYPE_LOCAL_TO_KASTEL_MAP{{
    {MeterType::EASTRON, 16},
    {MeterType::PHOENIX_CONTACT, 17},
    {MeterType::CARLO_GAVAZZI, 18},
    {std::nullopt, 24},
}};

// Cloud code to local value: 16 -> 3, 17 -> 1, 18 -> 0, 24 -> nullopt. Any other code, or none,
// throws dcf::Error "Meter type 19 is not valid" ("Meter type None is not valid").
std::optional<int> meter_type_kastel_to_local(std::optional<int64_t> kastel_code);

// Local value to cloud code: nullopt -> 24, 0 -> 18, 1 -> 17, 3 -> 16, SACI and UNKNOWN ->
// nullopt. A value no member has throws dcf::ValueError "4 is not a valid MeterType".
std::optional<int> meter_type_local_to_kastel(std::optional<int64_t> local_code);
std::optional<int> meter_type_local_to_kastel(MeterType local);

}  // namespace dcf::utils
