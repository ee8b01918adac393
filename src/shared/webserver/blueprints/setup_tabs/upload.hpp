#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "webserver/framework/routing.hpp"

namespace dcf::webserver::blueprints::setup_tabs {

// The folder below the package folder where uploads are written while they arrive.
inline constexpr std::string_view INCOMING_FOLDER = ".incoming";

// "/upload" (GET, POST; endpoint "upload_file"). GET renders "upload.html". POST takes the
// multipart file "file", keeps it in `zip_directory` under its base name and installs it with
// this process's application updater, answering {"msg" or "error", "status"}. The file arrives
// in a temporary file of the package folder and takes its name by a rename only when whole.
void register_shared_setup_upload_routes(framework::Blueprint& bp,
                                         const std::filesystem::path& zip_directory);

// The last component of a client's file name (after the last "/" or "\"); none when that is
// empty, "." or "..", holds a control character or is longer than a file name may be.
std::optional<std::string> upload_base_name(std::string_view client_name);

}  // namespace dcf::webserver::blueprints::setup_tabs
