#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolbox/json.hpp"
#include "webserver/types.hpp"

namespace dcf::ui_resources {

using toolbox::Json;
using FieldList = std::vector<webserver::UiField>;

// Markup placed before or after a field on the set-up page; every line starts with a line feed
// and the indentation of the page's card layout.
namespace markup {
inline constexpr std::string_view CARD_CLOSE = "\n          </div>";
inline constexpr std::string_view CARD_OPEN = "\n          <div class=\"cardCol h-auto mb-3\">";
inline constexpr std::string_view CARD_AND_SWITCH_OPEN =
    "\n          <div class=\"cardCol h-auto mb-3\">\n            <div class=\"switchCol\">";
inline constexpr std::string_view INNER_CARD_OPEN =
    "\n              <div class=\"cardCol h-auto mb-3\">";
inline constexpr std::string_view THREE_CLOSES =
    "\n              </div>\n            </div>\n          </div>";
inline constexpr std::string_view RFID_ADD_ADVICE =
    "\n          </div>\n          <div id=\"rfid_add_advise\" class=\"lgAdvise\">Enter tag and "
    "code<br></div>";
inline constexpr std::string_view RFID_TAGS_CARD_OPEN =
    "\n          <div id='rfid_tags_list' class=\"cardCol h-auto mb-3\">";
inline constexpr std::string_view PHASES_WRAPPER_OPEN =
    "\n            <div id=\"additional-phases-wrapper\">\n";
inline constexpr std::string_view PHASES_WRAPPER_CLOSE = "\n            </div>\n";
inline constexpr std::string_view USER_ADVICE =
    "\n          </div>\n          <div id=\"user_advise\" class=\"lgAdvise\">Any changes to these "
    "settings are your responsibility. Don't forget the name and password!<br></div>";
}  // namespace markup

// Field id -> current value for every field of `fields` that has a getter, in list order; a
// getter for one connector gets `arg`. A getter that fails puts "Error: " and the error's text
// in its field's place, and the others go on. Of two fields with one id the later one's value
// stays.
Json collect_field_values(std::span<const webserver::UiField> fields,
                          std::optional<int> arg = std::nullopt);

// The dictionary forms (no getter) of the records of `project_fields` named by `subtab_ids`, in
// that order; an id without a record is skipped, one given twice comes twice, and of two records
// with one id the later one is taken.
Json build_subtab_data(std::span<const webserver::UiField> project_fields,
                       std::span<const std::string> subtab_ids);

// The time-zone choices: "Detect automatically" (stored as the empty text), then each zone that
// "timedatectl list-timezones" lists, shown and stored by its name. A listing that fails, or
// cannot run at all (then with one error line), gives the automatic choice alone.
std::vector<webserver::field_attrs::DropdownChoice> get_dropdown_timezones();

// The shared field lists of the set-up tabs, each a new list of new records whose getters read
// the station's services through their single instances at every call. SHARED_SYSTEM_FIELDS
// lists the time zones (get_dropdown_timezones) while it builds its records.
FieldList SHARED_HOME_FIELDS();
FieldList SHARED_NETWORK_FIELDS();
FieldList SHARED_RFID_FIELDS();
FieldList SHARED_SYSTEM_FIELDS();

}  // namespace dcf::ui_resources
