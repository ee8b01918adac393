#pragma once

#include <functional>
#include <memory>
#include <string>

namespace dcf::webserver::framework {

class Application;
class Request;

// The user of a login session. The defaults make every such user authenticated, active and
// not anonymous.
class UserMixin {
 public:
  virtual ~UserMixin() = default;
  // The id kept in the session.
  virtual std::string get_id() const = 0;
  virtual bool is_authenticated() const { return true; }
  virtual bool is_active() const { return true; }
  virtual bool is_anonymous() const { return false; }
};

// Rebuilds the user of a session from its id; nullptr when there is no such user.
using UserLoader = std::function<std::unique_ptr<UserMixin>(const std::string& user_id)>;

// The login-session facility of an application: where anonymous browsers are sent, with which
// notice, and how a session's user is loaded. Configured before it is bound to the
// application; only read afterwards.
class LoginManager {
 public:
  // The endpoint of the login view; without one a guarded route answers 401.
  std::string login_view;
  std::string login_message = "Please log in to access this page.";
  std::string login_message_category = "message";
  std::string needs_refresh_message = "Please reauthenticate to access this page.";
  std::string needs_refresh_message_category = "message";
  std::string refresh_view;

  void user_loader(UserLoader loader) { _user_loader = std::move(loader); }
  std::unique_ptr<UserMixin> load_user(const std::string& user_id) const;
  // Binds the manager to `app`, whose login guard then uses it. The manager outlives the app.
  void init_app(Application& app);

 private:
  UserLoader _user_loader;
};

// Logs `user` in: the browser gets a new session (new token) that holds the user's id. The
// login lasts as long as the browser keeps the session cookie. Returns false, changing
// nothing, for a user that is not active.
bool login_user(Request& request, const UserMixin& user);
// Logs the current user out: the browser gets a new anonymous session. Nothing happens for a
// browser without a login.
void logout_user(Request& request);

}  // namespace dcf::webserver::framework
