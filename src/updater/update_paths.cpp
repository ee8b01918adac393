#include "src/updater/update_paths.hpp"

#include <filesystem>

#include "src/utils/constants.hpp"

namespace dcf::morlan::updater {

std::string update_path() {
  return utils::get_constant("updater_files_path").get<std::string>();
}

std::string shared_update_path() {
  return (std::filesystem::path(utils::get_constant("shared_lib_path").get<std::string>()) /
          "updater/files")
      .string();
}

}  // namespace dcf::morlan::updater
