#include "webserver/blueprints/setup_tabs/route_convention.hpp"

#include <cstdint>
#include <utility>

#include "api/chargebox.hpp"
#include "toolbox/errors.hpp"
#include "webserver/framework/application.hpp"
#include "webserver/framework/response.hpp"

namespace dcf::webserver::blueprints::setup_tabs {

using toolbox::Json;

Json load_body(framework::Request& request, const config::schema::Schema& schema) {
  return schema.load(request.get_json());
}

framework::View action_view(CommandFactory make_command, std::string success_text,
                            const api::ChargeboxApi* api) {
  return [make_command = std::move(make_command), success_text = std::move(success_text),
          api](framework::Request& request) {
    try {
      const std::unique_ptr<api::ApiCommand> command = make_command(request);
      const api::ChargeboxApi& chargebox = api != nullptr ? *api : api::ChargeboxApi::instance();
      chargebox.call(*command);
    } catch (const config::schema::ValidationError& e) {
      return framework::json_response({{"error", e.what()}}, 400);
    } catch (const api::ApiException& e) {
      return framework::json_response({{"error", e.what()}}, 500);
    }
    return framework::json_response({{"msg", success_text}});
  };
}

framework::View body_action_view(const config::schema::Schema& schema,
                                 BodyCommandFactory make_command, std::string success_text,
                                 const api::ChargeboxApi* api) {
  return action_view(
      [&schema, make_command = std::move(make_command)](framework::Request& request) {
        return make_command(load_body(request, schema), request);
      },
      std::move(success_text), api);
}

framework::View validate_connector_id(framework::View view) {
  return [view = std::move(view)](framework::Request& request) {
    const Json& n_connectors = request.app().project_settings().at("N_CONNECTORS");
    if (!n_connectors.is_number_integer()) {
      throw dcf::TypeError("N_CONNECTORS is not a whole number: " + n_connectors.dump());
    }
    const auto found = request.view_args().find("connector_id");
    const std::int64_t* id =
        found != request.view_args().end() ? std::get_if<std::int64_t>(&found->second) : nullptr;
    if (id == nullptr || *id < 0 || *id >= n_connectors.get<std::int64_t>()) {
      const std::string shown = id != nullptr ? std::to_string(*id) : "None";
      return framework::json_response({{"error", "Invalid connector ID " + shown}}, 400);
    }
    return view(request);
  };
}

void add_action_route(framework::Blueprint& bp, std::string rule, std::string view_name,
                      framework::View view) {
  bp.route(std::move(rule), {"POST"}, std::move(view_name), std::move(view));
}

}  // namespace dcf::webserver::blueprints::setup_tabs
