#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/chargebox.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/webserver/setup/setup_server.hpp"
#include "toolbox/json.hpp"

namespace dcf::morlan::webserver::testing {

// The set-up application served over real HTTP with a logged-in browser, for the tabs whose
// routes send several commands or ask for a reboot: the supervisor's side can be started again
// with its own preparation and stand-in commands, and the reboot requests are read back.
class TabRoutes : public SetupServer {
 protected:
  void SetUp() override;

  // Replaces the supervisor's side (see dcf::api::testing::start_supervisor_side).
  void restart_supervisor(const std::function<void()>& prepare,
                          const std::function<void(dcf::api::ChargeboxApi&)>& register_first = {});
  // A JSON POST of the logged-in browser, with the page's token.
  dcf::testing::HttpReply post(const std::string& target, const std::string& json);
  // The stored reboot requests: kind -> {"reason", "scheduled_time"}.
  toolbox::Json reboot_requests();
  void clear_reboot_requests();
  // The classes and keyword records of the commands sent, in order.
  std::vector<toolbox::Json> sent_kwargs(const char* command_class);

  dcf::testing::Browser browser{0};
  std::string token;
};

}  // namespace dcf::morlan::webserver::testing
