#include <array>
#include <utility>

#include "src/config/schemas.hpp"

namespace dcf::morlan::config {

namespace {

using Declaration = const schema::Schema& (*)();

constexpr std::array<std::pair<std::string_view, Declaration>, 23> PTY_SCHEMAS{{
    {"powerweekday", &PowerWeekDaySchema::declaration},
    {"powerweekend", &PowerWeekEndSchema::declaration},
    {"inst_type", &InstallationTypeSchema::declaration},
    {"slave_type", &SlaveTypeSchema::declaration},
    {"ocpp", &OcppSchema::declaration},
    {"phase_map", &PhaseMapSchema::declaration},
    {"slave_config", &SlaveConfigSchema::declaration},
    {"wifi_static", &WifiStaticSchema::declaration},
    {"wifi_info", &WifiInfoSchema::declaration},
    {"access_point_pass", &AccessPointPasswordSchema::declaration},
    {"manual_apn", &ManualApnSchema::declaration},
    {"log_level", &LogLevelSchema::declaration},
    {"mobile_ip", &MobileIPSchema::declaration},
    {"power", &PowerSchema::declaration},
    {"min_power", &MinPowerSchema::declaration},
    {"max_power", &MaxPowerSchema::declaration},
    {"timezone", &TimezoneSchema::declaration},
    {"cp_range", &ControlPilotRangeSchema::declaration},
    {"power_derating", &PowerDeratingSchema::declaration},
    {"evcc_id_whitelist", &EvccIdWhitelistSchema::declaration},
    {"max_soc", &MaxSocSchema::declaration},
    {"antenna_gain", &AntennaGainSchema::declaration},
    {"wifi_disabled", &WifiDisabledSchema::declaration},
}};

}  // namespace

const schema::Schema* get_pty_schema(std::string_view pty) {
  for (const auto& [name, declaration] : PTY_SCHEMAS) {
    if (name == pty) {
      return &declaration();
    }
  }
  return get_setting_schema(pty);
}

std::optional<CustomSchema> make_pty_schema(std::string_view pty, bool external_load) {
  if (const schema::Schema* declaration = get_pty_schema(pty)) {
    return CustomSchema(*declaration, external_load);
  }
  return std::nullopt;
}

}  // namespace dcf::morlan::config
