/*
 * Checks the tab records that the provider interface builds by default, without starting a server
 * or a store. A derived struct makes the builders callable by naming them in its public part, and
 * the tests call them as static functions, with no provider object. One test compares the full
 * serialised text of each record; the other checks that a caller may change a record without
 * changing later or earlier ones.
 */
#include <gtest/gtest.h>

#include <string>

#include "toolbox/json.hpp"
#include "webserver/webserver_provider.hpp"

namespace dcf::webserver {
namespace {

// Reaches the interface's builders as a product does.
struct Builders : WebserverProviderInterface {
  using WebserverProviderInterface::_build_charges_tab;
  using WebserverProviderInterface::_build_home_tab;
  using WebserverProviderInterface::_build_live_tab;
  using WebserverProviderInterface::_build_log_tab;
  using WebserverProviderInterface::_build_network_tab;
  using WebserverProviderInterface::_build_ocpp_tab;
  using WebserverProviderInterface::_build_rfid_tab;
  using WebserverProviderInterface::_build_system_tab;
  using WebserverProviderInterface::_build_upload_tab;
};

TEST(BaseTabs, NineRecordsWithAbsentKeysWhereTheyHaveNone) {
  struct Case {
    // A plain function pointer is enough because the builders are static; a member that needed an
    // object would not convert to it.
    TabRecord (*build)();
    const char* text;
  };
  const Case cases[] = {
      {Builders::_build_home_tab,
       R"({"tab_id": "home", "tab_label": "Home", "page_type": "subtab", )"
       R"("js_file": "js/setup/home.js", "get": true, "polling": true, "polling_interval": 30000})"},
      {Builders::_build_live_tab,
       R"({"tab_id": "live", "tab_label": "Live", "page_type": "html", )"
       R"("html_file": "setup/partials/live.html", "js_file": "js/setup/live.js", "get": true, )"
       R"("polling": true, "polling_interval": 1000})"},
      {Builders::_build_log_tab,
       R"({"tab_id": "log", "tab_label": "Log", "page_type": "html", )"
       R"("html_file": "setup/partials/log.html", "js_file": "js/setup/log.js", "get": false, )"
       R"("polling": false})"},
      {Builders::_build_network_tab,
       R"({"tab_id": "network", "tab_label": "Network", "page_type": "subtab", )"
       R"("js_file": "js/setup/network.js", "get": true, "polling": false})"},
      {Builders::_build_rfid_tab,
       R"({"tab_id": "rfid", "tab_label": "RFID", "page_type": "subtab", )"
       R"("js_file": "js/setup/rfid.js", "get": true, "polling": false})"},
      {Builders::_build_ocpp_tab,
       R"({"tab_id": "ocpp", "tab_label": "OCPP", "page_type": "subtab", "get": true, )"
       R"("polling": false})"},
      {Builders::_build_system_tab,
       R"({"tab_id": "system", "tab_label": "System", "page_type": "subtab", )"
       R"("js_file": "js/setup/system.js", "get": true, "polling": false})"},
      {Builders::_build_charges_tab,
       R"({"tab_id": "charges", "tab_label": "Charges", "page_type": "html", )"
       R"("html_file": "setup/partials/charges.html", "js_file": "js/setup/charges.js", )"
       R"("get": true, "polling": false})"},
      {Builders::_build_upload_tab,
       R"({"tab_id": "upload", "tab_label": "Update", "page_type": "html", )"
       R"("html_file": "setup/partials/upload.html", "js_file": "js/setup/upload.js", )"
       R"("get": false, "polling": false})"},
  };
  for (const Case& c : cases) {
    // Comparing the text checks the order of the keys and also that a key without a value is left
    // out, not written as null or empty. The OCPP record has no "js_file", for example, and
    // "polling_interval" appears only where "polling" is true: 30000 for Home and 1000 for Live.
    EXPECT_EQ(toolbox::dump_json(c.build()), c.text);
  }
}

TEST(BaseTabs, EachCallIsANewRecord) {
  TabRecord first = Builders::_build_home_tab();
  const TabRecord second = Builders::_build_home_tab();
  // The key goes into the first record only. If the builder handed out one shared record, the key
  // would show up in the second, built before the change, or in the third, built after it.
  first["render_element"] = {{"render_type", "sub_tabs_tab_nav"}};
  EXPECT_FALSE(second.contains("render_element"));
  EXPECT_FALSE(Builders::_build_home_tab().contains("render_element"));
}

}  // namespace
}  // namespace dcf::webserver
