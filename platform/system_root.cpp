#include "platform/system_root.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace dcf::platform {

std::filesystem::path system_root(std::string_view environment) {
  if (environment != "emulator") {
    return "/";
  }
  const char* value = std::getenv(SYSTEM_ROOT_ENV);
  if (value == nullptr || *value == '\0') {
    return "/";
  }
  std::filesystem::path root(value);
  if (!root.is_absolute()) {
    throw std::invalid_argument(std::string(SYSTEM_ROOT_ENV) + " must be an absolute path: '" +
                                value + "'");
  }
  return root;
}

std::filesystem::path under_root(const std::filesystem::path& root,
                                 const std::filesystem::path& path) {
  return root / path.relative_path();
}

}  // namespace dcf::platform
