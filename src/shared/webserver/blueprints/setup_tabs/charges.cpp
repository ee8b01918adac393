#include "webserver/blueprints/setup_tabs/charges.hpp"

#include <iostream>
#include <string>
#include <system_error>

#include "system/charges.hpp"
#include "webserver/framework/request.hpp"
#include "webserver/framework/response.hpp"

namespace dcf::webserver::blueprints::setup_tabs {

namespace {

void remove_temp_file(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) && !ec) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) {
    // The process's standard output, not the log: nothing of the reply depends on it.
    std::cout << "Could not remove temp file: [Errno " << ec.value() << "] " << ec.message()
              << ": '" << path << "'" << std::endl;
  }
}

}  // namespace

void register_shared_charges_routes(framework::Blueprint& bp) {
  bp.route("/charges", {"GET"}, "get_charges", [](framework::Request&) {
    toolbox::Json rows = toolbox::Json::array();
    for (toolbox::Json& row : system::Charges::instance().get_ordered_charges()) {
      rows.push_back(std::move(row));
    }
    return framework::json_response(rows);
  });
  bp.route("/charges/download_csv", {"GET"}, "download_csv", [](framework::Request& request) {
    // save_csv reads every row first and leaves no file behind when it fails.
    const std::string path = system::Charges::instance().save_csv().first;
    request.after_this_request([path] { remove_temp_file(path); });
    // Sent from the file opened here: removing its path afterwards does not cut it short.
    return framework::send_file(path,
                                {.as_attachment = true, .download_name = "datetime_charges.csv"});
  });
}

}  // namespace dcf::webserver::blueprints::setup_tabs
