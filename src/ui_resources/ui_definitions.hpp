#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "toolbox/json.hpp"
#include "ui_resources/ui_definitions.hpp"
#include "webserver/types.hpp"

namespace dcf::morlan::ui_resources {

using dcf::ui_resources::FieldList;
using toolbox::Json;

// Set-up tab key -> the fields of that tab, in display order.
using UiFields = std::map<std::string, std::vector<dcf::webserver::UiField>, std::less<>>;

// The keys of UI_FIELDS in the page's order.
inline const std::vector<std::string>& ui_field_keys() {
  static const std::vector<std::string> keys{"home", "live", "network", "rfid", "ocpp", "system"};
  return keys;
}

// The charger's own field lists, each a new list of new records. The live fields' getters take
// the connector id; the others take none.
FieldList PROJECT_HOME_FIELDS();
FieldList PROJECT_OCPP_FIELDS();
FieldList PROJECT_RFID_FIELDS();
FieldList PROJECT_LIVE_FIELDS();

// The charger's fields and the shared ones per set-up tab: "home" (own, then shared), "live",
// "network", "rfid" (own, then shared), "ocpp", "system". Built once, by the supervisor's
// start-up before any thread or fork (a forked process keeps its copy); built anew by
// build_ui_fields for a test.
const UiFields& UI_FIELDS();
UiFields build_ui_fields();
// The same table for the web process's own changes to its records (the power slider's bounds,
// the reboot button's end markup), made before it serves or under its own synchronisation.
UiFields& ui_fields_for_update();

// "HH:MM:SS" ("-" first when negative; hours unbounded) of a whole number of seconds: an
// integer, a real number truncated toward zero, a boolean, or a text holding a decimal whole
// number. dcf::TypeError "total_seconds must be int, float, or datetime.timedelta" for any
// other value (null, NaN, other texts); dcf::OverflowError for an infinite or out-of-range value.
std::string get_screen_format_time_from_seconds(const Json& total_seconds);
std::string get_screen_format_time_from_seconds(std::chrono::duration<double> total_seconds);

// The measures card of a connector's DC output: [{"Voltage (V)": v}, {"Power (kW)": p},
// {"Intensity (A)": i}], each value once, from its meter's present reading; a kind the reading
// lacks is left out.
Json get_measures_setup_screen_helper(int connector_id);
// The same from a reading {"voltage": {"L1": ..}, "power": total or {..}, "intensity": {..}}: the
// voltage of L1 (the meter gives each phase the output's), the power and the intensity summed
// over the phases; a missing phase reads 0.0.
Json measures_card(const Json& measures);

}  // namespace dcf::morlan::ui_resources
