/*
 * Converts the enumerations to and from JSON and translates meter types between local values and
 * cloud codes. Every JSON reader goes through one template, so all of them refuse bad input in the
 * same way. Both meter conversions scan one shared table, in which a row without a local member
 * stands for no meter type.
 */
#include "src/utils/enums.hpp"

namespace dcf::utils {
namespace {

// The type test comes first, so a text such as "2" is refused, not converted. The lookup throws
// before the assignment, so a failed read leaves member as it was.
template <IntEnum E>
void read_member(const toolbox::Json& json, E& member) {
  if (json.is_number_integer()) {
    member = enum_from_value<E>(json.get<int64_t>());
    return;
  }
  throw dcf::TypeError(std::string(EnumInfo<E>::NAME) + " value must be an integer");
}

}  // namespace

void to_json(toolbox::Json& json, ControlPilotState member) {
  json = enum_value(member);
}
void to_json(toolbox::Json& json, PVMode member) {
  json = enum_value(member);
}
void to_json(toolbox::Json& json, InstallationType member) {
  json = enum_value(member);
}
void to_json(toolbox::Json& json, Phase member) {
  json = enum_value(member);
}
void to_json(toolbox::Json& json, MeterType member) {
  json = enum_value(member);
}
void from_json(const toolbox::Json& json, ControlPilotState& member) {
  read_member(json, member);
}
void from_json(const toolbox::Json& json, PVMode& member) {
  read_member(json, member);
}
void from_json(const toolbox::Json& json, InstallationType& member) {
  read_member(json, member);
}
void from_json(const toolbox::Json& json, Phase& member) {
  read_member(json, member);
}
void from_json(const toolbox::Json& json, MeterType& member) {
  read_member(json, member);
}

std::optional<int> meter_type_kastel_to_local(std::optional<int64_t> kastel_code) {
  if (kastel_code) {
    for (const auto& row : METERTYPE_LOCAL_TO_KASTEL_MAP) {
      if (row.kastel == *kastel_code) {
        // Code 24 is known but has no local member: it answers nullopt here and must not reach the
        // throw below.
        if (!row.local) {
          return std::nullopt;
        }
        return enum_value(*row.local);
      }
    }
  }
  throw dcf::Error("Meter type " + (kastel_code ? std::to_string(*kastel_code) : "None") +
                   " is not valid");
}

std::optional<int> meter_type_local_to_kastel(MeterType local) {
  for (const auto& row : METERTYPE_LOCAL_TO_KASTEL_MAP) {
    if (row.local == local) {
      return row.kastel;
    }
  }
  return std::nullopt;
}

std::optional<int> meter_type_local_to_kastel(std::optional<int64_t> local_code) {
  if (!local_code) {
    for (const auto& row : METERTYPE_LOCAL_TO_KASTEL_MAP) {
      if (!row.local) {
        return row.kastel;
      }
    }
    return std::nullopt;
  }
  // Checking the value first separates two cases: 4 is no member and throws, while 2 (SACI) is a
  // member without a row and gives nullopt.
  return meter_type_local_to_kastel(enum_from_value<MeterType>(*local_code));
}

}  // namespace dcf::utils
