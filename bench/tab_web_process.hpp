// The set-up application forked as in the station, serving the log-in routes, the routes that a
// benchmark adds and the installed page templates, with a browser logged in with the master
// account once it serves. For programs that link the tab routes' test fixtures.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/chargebox.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/webserver/setup_tabs/tab_server.hpp"
#include "tests/webserver/web_fixture.hpp"
#include "toolbox/text.hpp"
#include "webserver/webapp.hpp"

namespace dcf::bench {

class TabWebProcess {
 public:
  // The web process serves within this even on a busy machine (its start forks and binds).
  static constexpr auto START_PATIENCE = std::chrono::seconds(60);

  explicit TabWebProcess(const std::function<void(webserver::framework::Blueprint&)>& add_routes) {
    namespace ws = webserver;
    _data = _folders.data(ws::test::free_port());
    _data.shared_ui_resources_template_path = DCF_SOURCE_DIR "/resources/ui_resources/templates";
    _web = std::make_unique<ws::WebApp>(std::make_unique<ws::test::RecordingProvider>(
        _data, ws::test::tab_blueprints(_api, add_routes),
        std::make_shared<std::vector<std::string>>()));
    _web->start();
    _ok = testing::wait_until(
        [&] {
          return toolbox::strip(testing::read_file(_data.server_pidfile)) ==
                 std::to_string(_web->pid());
        },
        START_PATIENCE);
    if (_ok) {
      _browser.emplace(ws::test::log_in(port(), _data));
    }
  }
  ~TabWebProcess() {
    _web->send_signal(SIGTERM);
    _web->join(std::chrono::seconds(30));
  }
  TabWebProcess(const TabWebProcess&) = delete;
  TabWebProcess& operator=(const TabWebProcess&) = delete;

  // Whether the process serves; the browser is there only then.
  bool ok() const { return _ok; }
  testing::Browser& browser() { return *_browser; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(_data.web_app_port); }
  pid_t pid() const { return _web->pid(); }

 private:
  webserver::test::WebFolders _folders;
  webserver::WebAppData _data;
  api::ChargeboxApi _api;  // the master log-in never calls it
  std::unique_ptr<webserver::WebApp> _web;
  bool _ok = false;
  std::optional<testing::Browser> _browser;
};

}  // namespace dcf::bench
