#include "webserver/framework/application.hpp"

#include <system_error>

#include "webserver/framework/files.hpp"

namespace dcf::webserver::framework {
namespace {

// The last component of a folder path, "static" for ".../static/".
std::string last_component(const std::filesystem::path& folder) {
  std::filesystem::path p = folder.lexically_normal();
  if (!p.has_filename()) {
    p = p.parent_path();
  }
  return p.filename().string();
}

}  // namespace

Application::Application(std::filesystem::path template_folder, std::filesystem::path static_folder)
    : _logger(&log::get_logger("webserver")),
      _templates(std::move(template_folder)),
      _static_folder(std::move(static_folder)) {
  std::error_code ec;
  _upload_folder = std::filesystem::temp_directory_path(ec);
  if (ec) {
    _upload_folder = "/tmp";
  }
  _url_map.add(
      UrlRule{.endpoint = std::string(STATIC_ENDPOINT),
              .pattern = PathPattern("/" + last_component(_static_folder) + "/<path:filename>"),
              .methods = {"GET"},
              .view = [this](Request& request) { return serve_static(request); },
              .options = {.login_required = false}});
}

void Application::register_blueprint(const Blueprint& blueprint) {
  for (const Blueprint::Route& route : blueprint.routes()) {
    _url_map.add(UrlRule{.endpoint = blueprint.name() + "." + route.view_name,
                         .pattern = PathPattern(blueprint.full_rule(route.rule)),
                         .methods = route.methods,
                         .view = route.view,
                         .options = route.options});
  }
}

std::string Application::url_for(std::string_view endpoint, const ViewArgs& args) const {
  return _url_map.build(endpoint, args);
}

void Application::run_before_hooks(const Request& request) const {
  for (const BeforeRequestHook& hook : _before) {
    hook(request);
  }
}

void Application::run_after_hooks(const Request& request, const ResponseRecord& response) const {
  for (const AfterRequestHook& hook : _after) {
    hook(request, response);
  }
}

Response Application::serve_static(Request& request) const {
  const std::optional<std::string> name = request.view_text("filename");
  const std::optional<std::filesystem::path> path =
      name ? file_below(_static_folder, *name) : std::nullopt;
  if (!path) {
    return error_response(404);
  }
  try {
    return send_file(path->string());
  } catch (const std::exception&) {
    return error_response(404);  // gone or unreadable meanwhile
  }
}

Response render_template(Request& request, std::string_view name, toolbox::Json context) {
  Session& session = request.ensure_session();
  if (!context.is_object()) {
    context = toolbox::Json::object();
  }
  context["csrf_token"] = session.csrf_token();
  toolbox::Json flashes = toolbox::Json::array();
  for (Flash& f : session.take_flashes()) {
    flashes.push_back({{"category", std::move(f.category)}, {"message", std::move(f.message)}});
  }
  context["flashes"] = std::move(flashes);
  return html_response(request.app().templates().render(name, context));
}

void flash(Request& request, std::string message, std::string category) {
  request.flash(std::move(message), std::move(category));
}

}  // namespace dcf::webserver::framework
