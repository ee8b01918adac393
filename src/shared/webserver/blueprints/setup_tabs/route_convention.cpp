#include "webserver/blueprints/setup_tabs/route_convention.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

#include "api/chargebox.hpp"
#include "config/schema/validation_error.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"
#include "webserver/framework/application.hpp"
#include "webserver/framework/response.hpp"

namespace dcf::webserver::blueprints::setup_tabs {

using toolbox::Json;

namespace {

namespace schema = config::schema;

std::string message_text(const Json& message) {
  return message.is_string() ? message.get<std::string>() : toolbox::dump_json(message);
}

// Adds the error map `messages` to `fields`, its names below `prefix`.
void add_field_messages(const Json& messages, const std::string& prefix, Json& fields) {
  const auto add = [&](const std::string& name, const std::string& text) {
    auto at = fields.find(name);
    if (at == fields.end()) {
      fields[name] = text;
    } else {
      *at = at->get<std::string>() + " " + text;
    }
  };
  if (!messages.is_object()) {
    const std::string name = prefix.empty() ? std::string(schema::SCHEMA_KEY) : prefix;
    for (const Json& message : messages.is_array() ? messages : Json::array({messages})) {
      add(name, message_text(message));
    }
    return;
  }
  for (const auto& [key, value] : messages.items()) {
    const std::string name = key == schema::SCHEMA_KEY && !prefix.empty() ? prefix
                             : prefix.empty()                             ? key
                                                                          : prefix + "." + key;
    add_field_messages(value, name, fields);
  }
}

}  // namespace

framework::Response refused_input(const config::schema::ValidationError& refusal) {
  return refused_input(refusal.messages());
}

Json body_error_map(const Json& error_map, const FieldNames& names) {
  if (!error_map.is_object()) {
    return error_map;
  }
  Json renamed = Json::object();
  for (const auto& [name, messages] : error_map.items()) {
    const auto as = names.find(name);
    // "" puts a record's members at the top, as the record's own fault goes to "_schema".
    const std::string_view body_name = as == names.end()    ? std::string_view(name)
                                       : as->second.empty() ? schema::SCHEMA_KEY
                                                            : std::string_view(as->second);
    schema::store_error(renamed, messages, body_name);
  }
  return renamed;
}

framework::Response refused_input(const Json& error_map) {
  Json fields = Json::object();
  add_field_messages(error_map, "", fields);
  std::string text;
  for (const auto& [name, message] : fields.items()) {
    if (!text.empty()) {
      text += "; ";
    }
    text += name == schema::SCHEMA_KEY ? message.get<std::string>()
                                       : name + ": " + message.get<std::string>();
  }
  return framework::json_response({{"error", text}, {"fields", std::move(fields)}}, 400);
}

Json load_body(framework::Request& request, const config::schema::Schema& schema) {
  return schema.load(request.get_json());
}

framework::View action_view(CommandFactory make_command, std::string success_text,
                            const api::ChargeboxApi* api, FieldNames field_names) {
  return actions_view(
      [make_command = std::move(make_command)](framework::Request& request) {
        std::vector<std::unique_ptr<api::ApiCommand>> commands;
        commands.push_back(make_command(request));
        return commands;
      },
      std::move(success_text), api, {}, std::move(field_names));
}

framework::View actions_view(CommandsFactory make_commands, std::string success_text,
                             const api::ChargeboxApi* api, AfterCommands after_commands,
                             FieldNames field_names) {
  return [make_commands = std::move(make_commands), success_text = std::move(success_text), api,
          after_commands = std::move(after_commands),
          field_names = std::move(field_names)](framework::Request& request) {
    std::vector<std::unique_ptr<api::ApiCommand>> commands;
    std::vector<Json> results;
    try {
      commands = make_commands(request);
      const api::ChargeboxApi& chargebox = api != nullptr ? *api : api::ChargeboxApi::instance();
      for (const auto& command : commands) {
        results.push_back(chargebox.call(*command));
      }
    } catch (const config::schema::ValidationError& e) {
      return refused_input(e);
    } catch (const api::ApiRefusal& e) {
      return refused_input(body_error_map(e.error_map(), field_names));
    } catch (const api::ApiException& e) {
      return framework::json_response({{"error", e.what()}}, 500);
    }
    Json answer = {{"msg", success_text}};
    if (after_commands) {
      if (const std::optional<bool> restart = after_commands(commands, results)) {
        answer["restart"] = *restart;
      }
    }
    return framework::json_response(answer);
  };
}

framework::View body_action_view(const config::schema::Schema& schema,
                                 BodyCommandFactory make_command, std::string success_text,
                                 const api::ChargeboxApi* api, FieldNames field_names) {
  return action_view(
      [&schema, make_command = std::move(make_command)](framework::Request& request) {
        return make_command(load_body(request, schema), request);
      },
      std::move(success_text), api, std::move(field_names));
}

std::int64_t connector_count(const framework::Request& request) {
  const Json& n_connectors = request.app().project_settings().at("N_CONNECTORS");
  if (!n_connectors.is_number_integer()) {
    throw dcf::TypeError("N_CONNECTORS is not a whole number: " + n_connectors.dump());
  }
  return n_connectors.get<std::int64_t>();
}

framework::View validate_connector_id(framework::View view) {
  return [view = std::move(view)](framework::Request& request) {
    const std::int64_t n_connectors = connector_count(request);
    const auto found = request.view_args().find("connector_id");
    const std::int64_t* id =
        found != request.view_args().end() ? std::get_if<std::int64_t>(&found->second) : nullptr;
    if (id == nullptr || *id < 0 || *id >= n_connectors) {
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
