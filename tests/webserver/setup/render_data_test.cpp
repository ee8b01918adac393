// The charger's provider: its render data against the committed page data, and its settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "src/webserver/morlan_webserver_provider.hpp"
#include "src/webserver/restarting_saves.hpp"
#include "src/webserver/setup.hpp"
#include "src/webserver/setup_page.hpp"
#include "tests/webserver/setup/setup_world.hpp"
#include "webserver/webserver_provider.hpp"

namespace dcf::morlan::webserver {
namespace {

// The adjacent string literals are joined at compile time, so the path leads into the source tree
// and WRITE_GOLDEN rewrites the committed file itself.
const char* kGolden = DCF_SOURCE_DIR "/tests/webserver/setup/render_data_golden.json";

// The base records as the shared application has them.
struct BaseTabs : dcf::webserver::WebserverProviderInterface {
  // The struct derives from the interface so that these static functions can name its builders; no
  // object of it is made. They give the records as the base builds them, for comparison with what
  // the charger's provider hands out.
  static Json log() { return _build_log_tab(); }
  static Json charges() { return _build_charges_tab(); }
  static Json upload() { return _build_upload_tab(); }
};

class RenderData : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::fresh_setup_world();
    // The blueprints set the power slider's bounds from the static data, as in the web process.
    (void)provider.get_blueprints();
  }
  MorlanWebserverProvider provider;
};

TEST_F(RenderData, MatchesTheGoldenPageData) {
  ::testing::internal::CaptureStdout();
  // Capture has to start before the call, because get_render_data prints the line itself. The
  // output must equal that one dump and its newline, so a second print would fail the check.
  const Json render = provider.get_render_data();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, toolbox::dump_json(render) + "\n");  // one line per page view
  if (std::getenv("WRITE_GOLDEN") != nullptr) {
    // The temporary stream closes at the end of this statement, so the read below sees the whole
    // new file. A run with WRITE_GOLDEN set, even to an empty value, therefore compares the data
    // with itself, and the difference has to be judged in the changed file.
    std::ofstream(kGolden) << render.dump(2) << "\n";
  }
  // If the file can't be opened, the golden text stays empty and the comparison fails.
  std::ifstream in(kGolden);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(render.dump(2) + "\n", golden.str());

  std::vector<std::string> ids;
  for (const Json& tab : render.at("tabs")) {
    ids.push_back(tab.at("tab_id"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"home", "live", "log", "network", "rfid", "ocpp",
                                           "system", "charges", "upload"}));
  // Positions 2, 7 and 8 are "log", "charges" and "upload" in the list above; these three tabs
  // must come through exactly as the base builds them.
  EXPECT_EQ(render["tabs"][2], BaseTabs::log());
  EXPECT_EQ(render["tabs"][7], BaseTabs::charges());
  EXPECT_EQ(render["tabs"][8], BaseTabs::upload());
}

TEST_F(RenderData, EveryCallIsNewAndReadsTheConnectorCount) {
  Json first = provider.get_render_data();
  // Changes the returned copy in a nested list and in a tab taken from the base. If calls shared a
  // record, the second result would show either change.
  first["tabs"][0]["render_element"]["data"].clear();
  first["tabs"][2]["tab_label"] = "changed";
  const Json second = provider.get_render_data();
  EXPECT_EQ(second["tabs"][0]["render_element"]["data"].size(), 3u);
  EXPECT_EQ(second["tabs"][2], BaseTabs::log());
  EXPECT_EQ(second["num_connectors"], 1);
  // The same provider object must now answer 2, so the count can't be kept from its construction
  // or from an earlier call.
  testing::set_static("INTERNAL", "n_connectors", 2);
  EXPECT_EQ(provider.get_render_data()["num_connectors"], 2);
  EXPECT_EQ(provider.get_num_connectors(), 2);
}

// Each save that restarts the station has its button on the page, saying so beside it; the
// button's script sends that save's route.
TEST_F(RenderData, EachRestartingSaveHasItsButtonAndNotice) {
  const Json page = setup_page_context(provider.get_render_data());
  std::map<std::string, std::vector<Json>> buttons;
  // A std::function, because the lambda calls itself by name. Buttons are gathered by id into
  // lists, so that an id drawn twice shows up as a list of two.
  const std::function<void(const Json&)> walk = [&](const Json& node) {
    if (node.is_object() && node.contains("restart_notice")) {
      buttons[node.at("id").get<std::string>()].push_back(node);
    }
    if (node.is_structured()) {
      for (const Json& child : node) {
        walk(child);
      }
    }
  };
  walk(page);
  // With the lookups below, the equal count also catches a button that carries a notice but
  // belongs to no save in the table.
  ASSERT_EQ(buttons.size(), RESTARTING_SAVES.size());
  for (const RestartingSave& save : RESTARTING_SAVES) {
    const auto found = buttons.find(std::string(save.button));
    ASSERT_NE(found, buttons.end()) << save.button;
    ASSERT_EQ(found->second.size(), 1u) << save.button;
    const Json& button = found->second[0];
    EXPECT_EQ(button.at("restart_notice"), save.notice);
    // "/system/credentials" is sent by apiCommand('system', ..., 'credentials').
    const std::string route(save.route);
    // The search starts at 1 to pass the leading slash. In "/system/credentials" it finds 7, which
    // gives the tab "system" (six characters from 1) and the action "credentials".
    const std::size_t slash = route.find('/', 1);
    const std::string tab = route.substr(1, slash - 1);
    const std::string action = route.substr(slash + 1);
    const std::string script = button.at("js_func");
    // The script's start and end are compared, and the arguments between them are left open.
    EXPECT_TRUE(script.starts_with("apiCommand('" + tab + "', ")) << script;
    EXPECT_TRUE(script.ends_with(", '" + action + "')")) << script;
  }
}

TEST_F(RenderData, SettingsAndGroups) {
  EXPECT_EQ(provider.get_rfid_enable_section(), "RFID");
  const auto groups = provider.get_blueprints();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name(), "setup_entrypoint");
  EXPECT_EQ(groups[1].name(), "setup");
  EXPECT_EQ(groups[1].url_prefix(), "/api/setup");
}

}  // namespace
}  // namespace dcf::morlan::webserver
