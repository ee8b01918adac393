#pragma once

#include <memory>
#include <optional>
#include <string>

#include "webserver/framework/login.hpp"

namespace dcf::webserver::models {

// The logged-in user of the set-up pages: there is no user store, every id is a user, and the
// id is the user name.
class UserModel : public framework::UserMixin {
 public:
  explicit UserModel(std::string username, std::optional<std::string> password = std::nullopt);
  // The typed password, when there is one, is wiped.
  ~UserModel() override;
  UserModel(const UserModel&) = delete;
  UserModel& operator=(const UserModel&) = delete;

  std::string get_id() const override { return username; }
  // A new user of that name, without password: the login session's user loader.
  static std::unique_ptr<framework::UserMixin> get_user_by_id(const std::string& user_id);

  std::string username;
  // The password typed at log-in; only the object made at the log-in itself holds one, and it
  // never goes into the session.
  std::optional<std::string> password;
};

}  // namespace dcf::webserver::models
