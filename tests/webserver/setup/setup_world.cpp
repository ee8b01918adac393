#include "tests/webserver/setup/setup_world.hpp"

#include "src/ui_resources/ui_definitions.hpp"
#include "tests/api/api_fixture.hpp"
#include "tests/fixtures/fake_tools.hpp"

namespace dcf::morlan::webserver::testing {

void set_static(const char* section, const char* pty, const toolbox::Json& value) {
  config::ConfigHandler::instance()
      .get_config_wrapper(config::PtyType::STATIC)
      .set_config(section, pty, value);
}

config::ConfigHandler& fresh_setup_world() {
  config::ConfigHandler& store = dcf::api::testing::fresh_station_store();
  dcf::api::testing::build_setup_tab_services();
  static const bool table_built = [] {
    dcf::testing::FakeTools tools;
    tools.add("timedatectl",
              dcf::testing::FakeTools::Answer{.out = "Africa/Abidjan\nEurope/Madrid\n"});
    (void)ui_resources::UI_FIELDS();
    return true;
  }();
  (void)table_built;
  set_static("INTERNAL", "min_power_fb", 1000);
  set_static("INTERNAL", "max_power_fb", 30000);
  return store;
}

}  // namespace dcf::morlan::webserver::testing
