#include "webserver/blueprints/setup_tabs/home.hpp"

#include "system/reboot.hpp"
#include "webserver/framework/response.hpp"

namespace dcf::webserver::blueprints::setup_tabs {

void register_shared_home_routes(framework::Blueprint& bp) {
  bp.route("/home/reboot", {"POST"}, "reboot", [](framework::Request&) {
    system::Reboot::instance().schedule_reboot(
        {.reason = "setup_interface", .skip_reboot_check = true});
    return framework::json_response({{"msg", "Reboot has been scheduled!"}});
  });
}

}  // namespace dcf::webserver::blueprints::setup_tabs
