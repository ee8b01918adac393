#pragma once

#include <string>
#include <vector>

#include "toolbox/json.hpp"
#include "webserver/webserver_provider.hpp"

namespace dcf::morlan::webserver {

using dcf::webserver::TabRecord;
using toolbox::Json;

// This charger's provider of the set-up application. Keeps no state: every call reads and builds
// anew, from any request thread.
class MorlanWebserverProvider final : public dcf::webserver::WebserverProviderInterface {
 public:
  // "setup_entrypoint" (the page at "/"), then "setup" (data and action routes under
  // "/api/setup"), both made anew.
  std::vector<dcf::webserver::framework::Blueprint> get_blueprints() const override;
  // The settings from the constants table.
  dcf::webserver::WebAppData get_webapp_data() const override;
  // "RFID".
  std::string get_rfid_enable_section() const override;
  // The static INTERNAL n_connectors, read at every call.
  int get_num_connectors() const override;
  // {"num_connectors": n, "tabs": [the nine tab records]}; also written as one line to the
  // standard output.
  Json get_render_data() const override;

  // The charger's tab records: the base record with its "render_element" (sub-tabs or a field
  // list of UI_FIELDS, as page data without getters). The home tab first closes the reboot
  // button's card on the shared record.
  static TabRecord _build_home_tab();
  static TabRecord _build_live_tab();
  static TabRecord _build_network_tab();
  static TabRecord _build_rfid_tab();
  static TabRecord _build_ocpp_tab();
  static TabRecord _build_system_tab();
};

}  // namespace dcf::morlan::webserver
