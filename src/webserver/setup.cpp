#include "src/webserver/setup.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/chargebox.hpp"
#include "config/handler.hpp"
#include "src/api/command_registry.hpp"
#include "src/ui_resources/ui_definitions.hpp"
#include "src/utils/constants.hpp"
#include "src/webserver/blueprints/ocpp.hpp"
#include "src/webserver/setup_page.hpp"
#include "toolbox/errors.hpp"
#include "webserver/blueprints/setup_tabs/charges.hpp"
#include "webserver/blueprints/setup_tabs/home.hpp"
#include "webserver/blueprints/setup_tabs/live.hpp"
#include "webserver/blueprints/setup_tabs/log.hpp"
#include "webserver/blueprints/setup_tabs/network.hpp"
#include "webserver/blueprints/setup_tabs/rfid.hpp"
#include "webserver/blueprints/setup_tabs/route_convention.hpp"
#include "webserver/blueprints/setup_tabs/system.hpp"
#include "webserver/blueprints/setup_tabs/upload.hpp"
#include "webserver/blueprints/user.hpp"
#include "webserver/framework/application.hpp"
#include "webserver/framework/request.hpp"
#include "webserver/framework/response.hpp"
#include "webserver/own_password.hpp"

namespace dcf::morlan::webserver {

namespace framework = dcf::webserver::framework;
using toolbox::Json;

namespace {

std::int64_t static_watts(std::string_view pty) {
  const Json value = config::ConfigHandler::instance().get_static_config("INTERNAL", pty);
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    return static_cast<std::int64_t>(value.get<double>());
  }
  throw dcf::ValueError("INTERNAL " + std::string(pty) + " is no number: " + value.dump());
}

// The live list's power slider, whose bounds the slider route and the page read.
dcf::webserver::SliderField& power_slider_field() {
  for (dcf::webserver::UiField& field : ui_resources::ui_fields_for_update().at("live")) {
    if (dcf::webserver::base_of(field).id == "power") {
      if (auto* slider = std::get_if<dcf::webserver::SliderField>(&field)) {
        return *slider;
      }
      break;
    }
  }
  throw dcf::RuntimeError("The live field list has no slider record 'power'");
}

// A read that names no connector of the station: not found, in the form of refused input.
framework::Response no_such_connector(const std::string& message) {
  framework::Response answer = dcf::webserver::blueprints::setup_tabs::refused_input(
      Json{{"connector_id", Json::array({message})}});
  answer.status = 404;
  return answer;
}

// Where uploaded packages are kept: the updater's own package folder.
std::filesystem::path package_folder() {
  return utils::get_constant({"dc_faxon_zip_dir"}).get<std::string>();
}

}  // namespace

framework::Blueprint create_setup_entrypoint_blueprint(Provider provider) {
  framework::Blueprint bp("setup_entrypoint");
  bp.route("/", {"GET"}, "main", [provider = std::move(provider)](framework::Request& request) {
    return framework::render_template(
        request, "setup/main.html",
        {{"render_data", setup_page_context(provider->get_render_data())},
         {"own_password_owed", dcf::webserver::owes_own_password(request)}});
  });
  return bp;
}

void _register_generic_get_routes(framework::Blueprint& bp, const dcf::api::ChargeboxApi* api) {
  const framework::View get_setup_data = [api](framework::Request& request) {
    const framework::ViewArgs& args = request.view_args();
    const std::string key = std::get<std::string>(args.at("key"));
    const std::vector<std::string>& tabs = ui_resources::ui_field_keys();
    if (std::find(tabs.begin(), tabs.end(), key) == tabs.end()) {
      // Names no tab: nothing is asked of the supervisor.
      return framework::json_response({{"error", "Unknown UI field key: " + key}}, 404);
    }
    // A connector the station lacks, or none for a connector's tab: nothing is asked of the
    // supervisor either.
    std::optional<int> connector_id;
    if (const auto found = args.find("connector_id"); found != args.end()) {
      const std::int64_t id = std::get<std::int64_t>(found->second);
      if (id < 0 || id >= dcf::webserver::blueprints::setup_tabs::connector_count(request)) {
        return no_such_connector("Invalid connector ID " + std::to_string(id));
      }
      connector_id = static_cast<int>(id);
    } else if (morlan::api::tab_needs_connector(key)) {
      return no_such_connector("Missing data for required field.");
    }
    const dcf::api::ChargeboxApi& chargebox =
        api != nullptr ? *api : dcf::api::ChargeboxApi::instance();
    try {
      return framework::json_response(
          chargebox.call(morlan::api::GetSetupDataCommand(key, connector_id)));
    } catch (const dcf::api::ApiException& e) {
      return framework::json_response({{"error", e.what()}}, 500);
    }
  };
  bp.route("/<string:key>/<int:connector_id>", {"GET"}, "get_setup_data", get_setup_data);
  bp.route("/<string:key>", {"GET"}, "get_setup_data", get_setup_data);
}

framework::Blueprint create_setup_blueprint(Provider provider, const dcf::api::ChargeboxApi* api) {
  namespace tabs = dcf::webserver::blueprints::setup_tabs;
  framework::Blueprint bp("setup", "/api/setup");
  dcf::webserver::SliderField* slider = nullptr;
  // The route sets in their order; each tab's set joins at its own step.
  const std::vector<std::function<void()>> steps{
      [&] { _register_generic_get_routes(bp, api); },
      [&] { dcf::webserver::blueprints::register_shared_user_routes(bp, nullptr, api); },
      [&] { tabs::register_shared_home_routes(bp); },
      [&] { tabs::register_shared_live_routes(bp, api); },
      [&] { slider = &power_slider_field(); },
      [&] { slider->min_val = static_watts("min_power_fb"); },
      [&] { slider->max_val = static_watts("max_power_fb"); },
      [&] { tabs::register_shared_slider_route(bp, *slider, api); },
      [&] { blueprints::register_project_ocpp_routes(bp, api); },
      [&] { tabs::register_shared_network_routes(bp, api); },
      [&] { tabs::register_shared_rfid_routes(bp, provider->get_rfid_enable_section(), api); },
      [&] { tabs::register_shared_setup_log_routes(bp, api); },
      [&] { tabs::register_shared_setup_upload_routes(bp, package_folder()); },
      [&] { tabs::register_shared_charges_routes(bp); },
      [&] { tabs::register_shared_system_routes(bp, true, api); },
  };
  for (const auto& step : steps) {
    step();
  }
  return bp;
}

}  // namespace dcf::morlan::webserver
