#include "webserver/login_manager.hpp"

namespace dcf::webserver {

framework::LoginManager& login_manager() {
  static framework::LoginManager* const manager = new framework::LoginManager;
  return *manager;
}

}  // namespace dcf::webserver
