#include "webserver/blueprints/setup_tabs/log.hpp"

#include <string>

#include "webserver/framework/application.hpp"
#include "webserver/framework/request.hpp"
#include "webserver/framework/response.hpp"

namespace dcf::webserver::blueprints::setup_tabs {

void register_shared_setup_log_routes(framework::Blueprint& bp) {
  bp.route("/log_file", {"GET"}, "download_log_file", [](framework::Request& request) {
    const std::string path = request.app().project_settings().at("LOG_FILE").get<std::string>();
    return framework::send_file(path, {.as_attachment = true});
  });
}

}  // namespace dcf::webserver::blueprints::setup_tabs
