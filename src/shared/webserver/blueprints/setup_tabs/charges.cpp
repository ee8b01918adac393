#include "webserver/blueprints/setup_tabs/charges.hpp"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "system/charges.hpp"
#include "toolbox/errors.hpp"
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

// The most rows a page answers from memory (the Charges tab asks for 51).
constexpr std::size_t PAGE_IN_MEMORY = 256;

// Hands the memory that a large answer freed back to the system: each request thread's heap
// keeps what it once held otherwise, and the set-up process would stay at its largest answer.
void release_freed_memory() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator holds the heap then; glibc's trim, first called from a request
  // thread, would take that thread into the main arena's count and break it at the thread's end.
#else
  ::malloc_trim(0);
#endif
}

constexpr std::string_view ONLY_WITH_LIMIT = "offset is given only with a limit";
constexpr std::string_view NO_ROOM = "The station has no room to make the file; try again later";

// The file that `save` writes, sent from disk and removed after the request; a full temporary
// folder is an answer the page shows, not an internal error.
framework::Response file_answer(framework::Request& request,
                                const std::function<std::string()>& save,
                                const framework::SendFileOptions& options) {
  std::string path;
  try {
    path = save();  // leaves no file behind when it fails
  } catch (const OSError& e) {
    if (e.error_number() != ENOSPC && e.error_number() != EDQUOT) {
      throw;
    }
    return framework::json_response({{"error", NO_ROOM}}, 503);
  }
  release_freed_memory();
  request.after_this_request([path] { remove_temp_file(path); });
  // Sent from the file opened here: removing its path afterwards does not cut it short.
  return framework::send_file(path, options);
}

// The query argument `name` as a whole number of at least `least`; none when it is absent, a 400
// answer when it is something else.
std::optional<std::size_t> count_arg(const framework::Request& request, std::string_view name,
                                     std::size_t least) {
  const std::optional<std::string> text = request.arg(name);
  if (!text) {
    return std::nullopt;
  }
  std::size_t value = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, value);
  if (text->empty() || error != std::errc() || stop != end || value < least) {
    const std::string why = std::string(name) + " must be a whole number of " +
                            std::to_string(least) + " or more, not '" + *text + "'";
    throw framework::HttpError(400, framework::json_response({{"error", why}}, 400));
  }
  return value;
}

}  // namespace

void register_shared_charges_routes(framework::Blueprint& bp) {
  bp.route("/charges", {"GET"}, "get_charges", [](framework::Request& request) {
    const std::optional<std::size_t> limit = count_arg(request, "limit", 1);
    const std::optional<std::size_t> offset = count_arg(request, "offset", 0);
    if (offset && !limit) {
      return framework::json_response({{"error", ONLY_WITH_LIMIT}}, 400);
    }
    const system::Charges& charges = system::Charges::instance();
    // A page (`limit` rows from `offset`) comes newest first; the whole history oldest first.
    const bool newest_first = limit.has_value();
    if (limit && *limit <= PAGE_IN_MEMORY) {
      toolbox::Json rows = toolbox::Json::array();
      for (const toolbox::Json& row :
           charges.get_charges_page(newest_first, offset.value_or(0), *limit)) {
        rows.push_back(system::charge_row_texts(row));
      }
      return framework::json_response(rows);
    }
    // Larger answers go through a file, a batch of rows at a time.
    return file_answer(request,
                       [&] { return charges.save_json(newest_first, offset.value_or(0), limit); },
                       {.content_type = "application/json"});
  });
  bp.route("/charges/download_csv", {"GET"}, "download_csv", [](framework::Request& request) {
    return file_answer(request, [] { return system::Charges::instance().save_csv().first; },
                       {.as_attachment = true, .download_name = "datetime_charges.csv"});
  });
}

}  // namespace dcf::webserver::blueprints::setup_tabs
