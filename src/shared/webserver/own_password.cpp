#include "webserver/own_password.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "webserver/framework/response.hpp"
#include "webserver/framework/sessions.hpp"

namespace dcf::webserver {
namespace {

constexpr std::string_view kOwnPasswordCompanion = "own_password";
// What a session that owes its own password may reach: the page, the credentials save, the log-in
// (which a new log-in replaces the session through) and the log-out.
constexpr std::array<std::string_view, 4> kReachableOwingOwnPassword = {
    "setup_entrypoint.main", "setup.update_credentials", "setup.login", "setup.logout"};

// Kept with each session that a gated route has seen: whether it owes its own password.
class OwnPassword final : public framework::SessionCompanion {
 public:
  explicit OwnPassword(bool owed) : owed(owed) {}
  void ended() override {}
  std::atomic<bool> owed;
};

// The session's record, made as `owed` when it has none; nullptr without a live session.
std::shared_ptr<OwnPassword> own_record(framework::Request& request, bool owed) {
  framework::Session* session = request.session();
  if (session == nullptr) {
    return nullptr;
  }
  return std::static_pointer_cast<OwnPassword>(session->companion(
      kOwnPasswordCompanion, [owed] { return std::make_shared<OwnPassword>(owed); }));
}

}  // namespace

void owe_own_password(framework::Request& request) {
  if (const auto own = own_record(request, true)) {
    own->owed = true;
  }
}

bool owes_own_password(framework::Request& request) {
  const auto own = own_record(request, false);
  return own && own->owed;
}

void own_password_stored(framework::Request& request) {
  if (const auto own = own_record(request, false)) {
    own->owed = false;
  }
}

framework::Blueprint with_own_password_first(const framework::Blueprint& blueprint) {
  framework::Blueprint gated(blueprint.name(), blueprint.url_prefix());
  for (const framework::Blueprint::Route& route : blueprint.routes()) {
    const std::string endpoint = blueprint.name() + "." + route.view_name;
    framework::View view = route.view;
    if (std::find(kReachableOwingOwnPassword.begin(), kReachableOwingOwnPassword.end(), endpoint) ==
        kReachableOwingOwnPassword.end()) {
      view = [view = std::move(view)](framework::Request& request) {
        if (owes_own_password(request)) {
          return framework::json_response({{"error", std::string(OWN_PASSWORD_FIRST)}}, 403);
        }
        return view(request);
      };
    }
    gated.route(route.rule, route.methods, route.view_name, std::move(view), route.options);
  }
  return gated;
}

}  // namespace dcf::webserver
