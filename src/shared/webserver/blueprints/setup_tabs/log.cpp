#include "webserver/blueprints/setup_tabs/log.hpp"

#include <string>

#include "log/live/live_log_ticket.hpp"
#include "webserver/framework/application.hpp"
#include "webserver/framework/request.hpp"
#include "webserver/framework/response.hpp"

namespace dcf::webserver::blueprints::setup_tabs {

void register_shared_setup_log_routes(framework::Blueprint& bp, const api::ChargeboxApi* api) {
  bp.route("/log_file", {"GET"}, "download_log_file", [](framework::Request& request) {
    const std::string path = request.app().project_settings().at("LOG_FILE").get<std::string>();
    return framework::send_file(path, {.as_attachment = true});
  });
  bp.route("/log/ticket", {"POST"}, "live_log_ticket", [api](framework::Request& request) {
    const std::optional<std::string> host = request.header("Host");
    if (!host || host->empty()) {
      return framework::json_response({{"error", "The request names no host"}}, 400);
    }
    // The page that asks is served from this host; its scripts open the live log with the
    // page's origin.
    const api::ChargeboxApi& chargebox = api != nullptr ? *api : api::ChargeboxApi::instance();
    return framework::json_response(
        {{"ticket", log::issue_live_log_ticket(chargebox.redis_interface(), "http://" + *host)}});
  });
}

}  // namespace dcf::webserver::blueprints::setup_tabs
