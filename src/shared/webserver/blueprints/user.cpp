#include "webserver/blueprints/user.hpp"

#include <mutex>
#include <string>

#include "api/chargebox.hpp"
#include "api/command_registry.hpp"
#include "config/password_hash.hpp"
#include "toolbox/constant_time.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/truthy.hpp"
#include "webserver/forms/login_form.hpp"
#include "webserver/framework/application.hpp"
#include "webserver/framework/login.hpp"
#include "webserver/models/user_model.hpp"
#include "webserver/own_password.hpp"

namespace dcf::webserver::blueprints {
namespace {

using framework::Json;
using framework::Request;
using framework::Response;

constexpr const char* kLoginView = "setup.login";
constexpr const char* kMainView = "setup_entrypoint.main";
constexpr const char* kTooMany = "Too many failed log-in attempts. Try again later.";

// One password check at a time: each takes a share of the board's memory and a core.
std::mutex check_mutex;

// A configured value as the text it is compared as: texts as they are, integers in decimal.
std::string as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : toolbox::py_str(value);
}

std::optional<std::string> setting(const Json& settings, const char* key) {
  const auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) {
    return std::nullopt;
  }
  return as_text(*it);
}

Response login_page(Request& request, forms::LoginForm& form, int status = 200) {
  Response page = framework::render_template(request, "setup/login.html",
                                             {{"form", form.to_template(request)}});
  page.status = status;
  return page;
}

Response back_to_login(Request& request) {
  return framework::redirect(request.app().url_for(kLoginView));
}

// Whether the typed pair opens a log-in; the configured pair is read only when the master pair
// does not match. An empty optional: the answer is `refusal`.
struct Check {
  bool valid = false;
  // The configured pair matched with the installation's default password.
  bool factory = false;
  std::optional<Response> refusal;
};

Check check_credentials(Request& request, const api::ChargeboxApi& api, const std::string& username,
                        const std::string& password) {
  log::Logger& logger = request.app().logger();
  const Json& settings = request.app().project_settings();
  const std::optional<std::string> master_user = setting(settings, "MASTER_USERNAME");
  const std::optional<std::string> master_pass = setting(settings, "MASTER_PASSWORD");
  if (master_user && master_pass && toolbox::equal_in_constant_time(*master_user, username) &&
      toolbox::equal_in_constant_time(*master_pass, password)) {
    return {.valid = true};
  }
  const Json user_id = api.call(api::GetConfigCommand("NETWORK", "user_id"));
  const Json user_pass = api.call(api::GetConfigCommand("NETWORK", "user_pass"));
  if (!toolbox::truthy(user_id)) {
    logger.error("Can not log in. Could not get user from DB.");
    request.flash("Could not retrieve user", "danger");
    return {.refusal = back_to_login(request)};
  }
  if (!toolbox::truthy(user_pass)) {
    logger.error("Can not log in. Could not get password from DB.");
    request.flash("Could not retrieve password", "danger");
    return {.refusal = back_to_login(request)};
  }
  // A name that is no user's costs the same hash check as the user's own with a wrong password.
  const bool known = toolbox::equal_in_constant_time(as_text(user_id), username);
  const std::lock_guard one_at_a_time(check_mutex);
  const bool valid = config::matches_login_password(
      known ? std::optional<Json>(user_pass) : std::nullopt, password);
  const std::optional<std::string> factory = setting(settings, "FACTORY_PASSWORD");
  return {.valid = valid,
          .factory = valid && factory && !factory->empty() &&
                     toolbox::equal_in_constant_time(*factory, password)};
}

// Where a log-in leads: "next" when it is a path of this server, else the main page.
Response to_next_page(Request& request) {
  const std::string next = request.arg("next").value_or("");
  return framework::redirect(is_local_path(next) ? next : request.app().url_for(kMainView));
}

Response login(Request& request, LoginLimiter& limiter, const api::ChargeboxApi& api) {
  log::Logger& logger = request.app().logger();
  // A logged-in browser that opens the page goes on with its session; only a successful log-in
  // changes a session (a refused one leaves it as it was).
  if (request.current_user() != nullptr && request.method() != "POST") {
    return to_next_page(request);
  }
  forms::LoginForm form;
  const std::string address = request.remote_addr();
  if (request.method() == "POST" && limiter.blocked(address)) {
    request.forget_body();
    request.flash(kTooMany, "warning");
    return login_page(request, form, 429);
  }
  form.process(request);
  if (!form.validate_on_submit(request)) {
    form.wipe("password");
    request.forget_body();
    return login_page(request, form);
  }
  const std::string username = form.field("username").data;
  models::UserModel user(username, form.field("password").data);
  form.wipe("password");
  request.forget_body();
  Check check = check_credentials(request, api, username, *user.password);
  if (check.refusal) {
    return std::move(*check.refusal);
  }
  if (!check.valid) {
    logger.warning("Can not log in. Wrong credentials");
    request.flash("Invalid email or password.", "warning");
    if (limiter.failed(address)) {
      logger.warning("Too many failed log-ins from " + address +
                     ": its log-ins are refused for a while");
    }
    return back_to_login(request);
  }
  limiter.succeeded(address);
  framework::login_user(request, user);
  logger.info("Log in successful. User " + user.get_id() + " has logged in.");
  if (check.factory) {
    owe_own_password(request);
    logger.info("User " + user.get_id() +
                " logged in with the factory password: the page asks for a password of its own");
  }
  return to_next_page(request);
}

}  // namespace

bool is_local_path(std::string_view next) {
  if (next.empty() || next.front() != '/') {
    return false;
  }
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) {
    return false;
  }
  for (const char c : next) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      return false;
    }
  }
  return true;
}

void register_shared_user_routes(framework::Blueprint& bp, std::shared_ptr<LoginLimiter> limiter,
                                 const api::ChargeboxApi* api) {
  if (!limiter) {
    limiter = std::make_shared<LoginLimiter>();
  }
  config::prepare_login_checks();
  bp.route("/login", {"GET", "POST"}, "login",
           [limiter, api](Request& request) {
             return login(request, *limiter, api != nullptr ? *api : api::ChargeboxApi::instance());
           },
           {.login_required = false, .csrf = framework::CsrfCheck::Form});
  bp.route("/logout", {"GET"}, "logout",
           [](Request& request) {
             framework::logout_user(request);
             return framework::redirect(request.app().url_for(kLoginView));
           },
           {.login_required = false});
}

}  // namespace dcf::webserver::blueprints
