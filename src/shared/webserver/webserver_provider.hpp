#pragma once

#include <string>
#include <vector>

#include "toolbox/json.hpp"
#include "webserver/framework/routing.hpp"
#include "webserver/types.hpp"

namespace dcf::webserver {

// A tab of the set-up page as the page draws it: "tab_id", "tab_label", "page_type", and, where
// the tab has them, "html_file", "js_file", "get", "polling", "polling_interval".
using TabRecord = Json;

// Everything in which charger products differ reaches the shared set-up application through
// one provider. A provider keeps no state: every call builds its result anew, so it may be
// called from several request threads at once.
class WebserverProviderInterface {
 public:
  virtual ~WebserverProviderInterface() = default;

  // The route groups the application registers, in order.
  virtual std::vector<framework::Blueprint> get_blueprints() const = 0;
  // The settings of the web application.
  virtual WebAppData get_webapp_data() const = 0;
  // The configuration section that holds the product's "rfid_enable".
  virtual std::string get_rfid_enable_section() const = 0;
  virtual int get_num_connectors() const = 0;
  // What the set-up page template receives as `render_data`.
  virtual Json get_render_data() const = 0;

 protected:
  // Each returns a new copy of its base tab record, which the caller may change.
  static TabRecord _build_home_tab();
  static TabRecord _build_live_tab();
  static TabRecord _build_log_tab();
  static TabRecord _build_network_tab();
  static TabRecord _build_rfid_tab();
  static TabRecord _build_ocpp_tab();
  static TabRecord _build_system_tab();
  static TabRecord _build_charges_tab();
  static TabRecord _build_upload_tab();
};

}  // namespace dcf::webserver
