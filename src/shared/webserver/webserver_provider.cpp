#include "webserver/webserver_provider.hpp"

#include <optional>

namespace dcf::webserver {
namespace {

struct BaseTab {
  const char* tab_id;
  const char* tab_label;
  const char* page_type;
  const char* html_file;  // nullptr: no such key
  const char* js_file;    // nullptr: no such key
  bool get;
  bool polling;
  std::optional<int> polling_interval;
};

TabRecord record(const BaseTab& tab) {
  TabRecord r = {
      {"tab_id", tab.tab_id}, {"tab_label", tab.tab_label}, {"page_type", tab.page_type}};
  if (tab.html_file != nullptr) {
    r["html_file"] = tab.html_file;
  }
  if (tab.js_file != nullptr) {
    r["js_file"] = tab.js_file;
  }
  r["get"] = tab.get;
  r["polling"] = tab.polling;
  if (tab.polling_interval) {
    r["polling_interval"] = *tab.polling_interval;
  }
  return r;
}

}  // namespace

TabRecord WebserverProviderInterface::_build_home_tab() {
  return record({"home", "Home", "subtab", nullptr, "js/setup/home.js", true, true, 30000});
}

TabRecord WebserverProviderInterface::_build_live_tab() {
  return record(
      {"live", "Live", "html", "setup/partials/live.html", "js/setup/live.js", true, true, 1000});
}

TabRecord WebserverProviderInterface::_build_log_tab() {
  return record({"log", "Log", "html", "setup/partials/log.html", "js/setup/log.js", false, false,
                 std::nullopt});
}

TabRecord WebserverProviderInterface::_build_network_tab() {
  return record(
      {"network", "Network", "subtab", nullptr, "js/setup/network.js", true, false, std::nullopt});
}

TabRecord WebserverProviderInterface::_build_rfid_tab() {
  return record({"rfid", "RFID", "subtab", nullptr, "js/setup/rfid.js", true, false, std::nullopt});
}

TabRecord WebserverProviderInterface::_build_ocpp_tab() {
  return record({"ocpp", "OCPP", "subtab", nullptr, nullptr, true, false, std::nullopt});
}

TabRecord WebserverProviderInterface::_build_system_tab() {
  return record(
      {"system", "System", "subtab", nullptr, "js/setup/system.js", true, false, std::nullopt});
}

TabRecord WebserverProviderInterface::_build_charges_tab() {
  return record({"charges", "Charges", "html", "setup/partials/charges.html", "js/setup/charges.js",
                 true, false, std::nullopt});
}

TabRecord WebserverProviderInterface::_build_upload_tab() {
  return record({"upload", "Update", "html", "setup/partials/upload.html", "js/setup/upload.js",
                 false, false, std::nullopt});
}

}  // namespace dcf::webserver
