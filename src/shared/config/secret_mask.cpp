#include "config/secret_mask.hpp"

#include <array>

#include "log/mask.hpp"
#include "toolbox/repr.hpp"

namespace dcf::config {

bool is_secret_property(std::string_view pty) {
  static constexpr std::array<std::string_view, 4> SECRETS = {"user_pass", "access_point_pass",
                                                              "wifisecret", "sastoken"};
  for (auto name : SECRETS) {
    if (pty == name) {
      return true;
    }
  }
  return false;
}

std::string loggable_value(std::string_view pty, const toolbox::Json& value) {
  return is_secret_property(pty) ? std::string(log::kSecretMask) : toolbox::py_str(value);
}

}  // namespace dcf::config
