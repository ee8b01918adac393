#include "webserver/framework/login.hpp"

#include "webserver/framework/application.hpp"
#include "webserver/framework/request.hpp"

namespace dcf::webserver::framework {

std::unique_ptr<UserMixin> LoginManager::load_user(const std::string& user_id) const {
  return _user_loader ? _user_loader(user_id) : nullptr;
}

void LoginManager::init_app(Application& app) {
  app.set_login_manager(this);
}

bool login_user(Request& request, const UserMixin& user) {
  if (!user.is_active()) {
    return false;
  }
  const std::string id = user.get_id();
  request.replace_session(id);
  request.set_current_user(request.app().login_manager() != nullptr
                               ? request.app().login_manager()->load_user(id)
                               : nullptr);
  return true;
}

void logout_user(Request& request) {
  if (request.session() == nullptr || !request.session()->user_id()) {
    return;
  }
  request.replace_session(std::nullopt);
  request.set_current_user(nullptr);
}

}  // namespace dcf::webserver::framework
