#pragma once

#include <map>
#include <optional>
#include <string_view>

#include "src/config/custom_schema.hpp"
#include "src/utils/enums.hpp"

// The validation schemas of the charger's structured and rule-bound properties. A schema that
// get_pty_schema hands out has one field, named as its property, and is applied to the
// one-entry record {property: value}. Every schema refuses undeclared keys.
namespace dcf::morlan::config {

// Each schema is a CustomSchema over one shared declaration: Name(external_load) makes a use
// of it, Name::declaration() is the declaration itself.
#define DCF_MORLAN_CONFIG_SCHEMA(Name)                                                       \
  class Name : public CustomSchema {                                                         \
   public:                                                                                   \
    explicit Name(bool external_load = true) : CustomSchema(declaration(), external_load) {} \
    static const schema::Schema& declaration();                                              \
  }

// Meter type: stored as a MeterType value or null, exchanged with the cloud as its meter code.
DCF_MORLAN_CONFIG_SCHEMA(SlaveTypeSchema);
DCF_MORLAN_CONFIG_SCHEMA(InstallationTypeSchema);

// Power-week schedules: band power in watts as stored, in hectowatts outside.
DCF_MORLAN_CONFIG_SCHEMA(IntensitySchema);
DCF_MORLAN_CONFIG_SCHEMA(PowerWeekSchema);
DCF_MORLAN_CONFIG_SCHEMA(PowerWeekListSchema);
DCF_MORLAN_CONFIG_SCHEMA(PowerWeekDaySchema);
DCF_MORLAN_CONFIG_SCHEMA(PowerWeekEndSchema);

// OCPP switch, phase map, slave configuration and network settings.
DCF_MORLAN_CONFIG_SCHEMA(OcppSchema);
DCF_MORLAN_CONFIG_SCHEMA(PhaseMapFieldSchema);
DCF_MORLAN_CONFIG_SCHEMA(PhaseMapSchema);
DCF_MORLAN_CONFIG_SCHEMA(MasterModeSchema);
DCF_MORLAN_CONFIG_SCHEMA(SlaveConfigSchema);
DCF_MORLAN_CONFIG_SCHEMA(WifiStaticPropertiesSchema);
DCF_MORLAN_CONFIG_SCHEMA(WifiStaticSchema);
DCF_MORLAN_CONFIG_SCHEMA(WifiInfoPropertiesSchema);
DCF_MORLAN_CONFIG_SCHEMA(WifiInfoSchema);
DCF_MORLAN_CONFIG_SCHEMA(AccessPointPasswordSchema);
DCF_MORLAN_CONFIG_SCHEMA(WifiSchema);
DCF_MORLAN_CONFIG_SCHEMA(UserSchema);
DCF_MORLAN_CONFIG_SCHEMA(AccessPointNameSchema);
DCF_MORLAN_CONFIG_SCHEMA(ManualApnSchema);

// Log levels, mobile IP, user power limits, time zone and one voltage range.
DCF_MORLAN_CONFIG_SCHEMA(LoggerSchema);
DCF_MORLAN_CONFIG_SCHEMA(LogLevelPropertiesSchema);
DCF_MORLAN_CONFIG_SCHEMA(LogLevelSchema);
DCF_MORLAN_CONFIG_SCHEMA(MobileIPFieldsSchema);
DCF_MORLAN_CONFIG_SCHEMA(MobileIPSchema);
DCF_MORLAN_CONFIG_SCHEMA(PowerSchema);
DCF_MORLAN_CONFIG_SCHEMA(MinPowerSchema);
DCF_MORLAN_CONFIG_SCHEMA(MaxPowerSchema);
DCF_MORLAN_CONFIG_SCHEMA(TimezoneSchema);
DCF_MORLAN_CONFIG_SCHEMA(VoltageRangeSchema);

// Control-pilot bands, power derating, EVCC-ID whitelist and single-value limits.
DCF_MORLAN_CONFIG_SCHEMA(FlatVoltageSchema);
DCF_MORLAN_CONFIG_SCHEMA(ControlPilotRangeSchema);
DCF_MORLAN_CONFIG_SCHEMA(PowerDeratingFieldSchema);
DCF_MORLAN_CONFIG_SCHEMA(PowerDeratingSchema);
DCF_MORLAN_CONFIG_SCHEMA(EvccIdWhitelistFieldSchema);
DCF_MORLAN_CONFIG_SCHEMA(EvccIdWhitelistSchema);
DCF_MORLAN_CONFIG_SCHEMA(MaxSocSchema);
DCF_MORLAN_CONFIG_SCHEMA(AntennaGainSchema);
DCF_MORLAN_CONFIG_SCHEMA(WifiDisabledSchema);

#undef DCF_MORLAN_CONFIG_SCHEMA

// The declaration serving a bare property name (exact case), or nullptr when it has none. The
// store's check loads through it with the external-load flag off.
const schema::Schema* get_pty_schema(std::string_view pty);
// The schema of a user setting of one plain value (a switch, a bounded number or a bounded
// text): one required field named as the setting; nullptr for any other name.
const schema::Schema* get_setting_schema(std::string_view pty);
// A use of that schema with the given flag (on for the cloud and the app), or nullopt.
std::optional<CustomSchema> make_pty_schema(std::string_view pty, bool external_load = true);

// The test behind the three power validators: `value` must lie within the static limits
// INTERNAL min_power_fb and max_power_fb, read from the configuration store at every call.
void validate_user_power(const Json& value, std::string_view label);

// Among the members of `record` that hold both "min" and "max", sorted by min, max and name,
// each must start where the one before ends: else "Gap between X and Y" or "Overlap between X
// and Y" (first failing pair). Applied to the cp_range record it finds no band and passes.
void validate_no_gaps_or_overlaps(const Json& record);

// The bands of a control-pilot table keyed by state, looked up by the state's name.
std::map<utils::ControlPilotState, Json> convert_keys_to_enum(const Json& cp_range);

}  // namespace dcf::morlan::config
