#include "webserver/models/user_model.hpp"

#include <sodium.h>

namespace dcf::webserver::models {

UserModel::UserModel(std::string username, std::optional<std::string> password)
    : username(std::move(username)), password(std::move(password)) {}

UserModel::~UserModel() {
  if (password && !password->empty()) {
    sodium_memzero(password->data(), password->size());
  }
}

std::unique_ptr<framework::UserMixin> UserModel::get_user_by_id(const std::string& user_id) {
  return std::make_unique<UserModel>(user_id);
}

}  // namespace dcf::webserver::models
