#include "webserver/request_log.hpp"

#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"
#include "webserver/framework/url.hpp"

namespace dcf::webserver {
namespace {

using toolbox::Json;

constexpr std::string_view kNotAvailable = "N/A";

bool json_type(std::string_view mimetype) {
  return mimetype == "application/json" ||
         (mimetype.starts_with("application/") && mimetype.ends_with("+json"));
}

// The media type of a Content-Type value, without parameters, in lower case.
std::string mimetype_of(std::string_view content_type) {
  const std::size_t semicolon = content_type.find(';');
  return toolbox::lower(toolbox::strip(content_type.substr(0, semicolon)));
}

// The body text of a JSON value after the filter; N/A for text that is not JSON.
std::string filtered_json_text(std::string_view text) {
  const std::optional<Json> value = toolbox::try_parse_json(text);
  return value ? toolbox::dump_json(without_credentials(*value)) : std::string(kNotAvailable);
}

std::string request_body(const framework::Request& request) {
  const std::string& method = request.method();
  if ((method != "POST" && method != "PUT" && method != "PATCH") ||
      request.body_state() != framework::BodyState::Buffered) {
    return std::string(kNotAvailable);
  }
  const std::string type = request.mimetype();
  if (type == "application/x-www-form-urlencoded") {
    framework::FormFields kept;
    for (auto& [name, value] : framework::parse_form_fields(request.body())) {
      if (!is_credential_name(name)) {
        kept.emplace_back(std::move(name), std::move(value));
      }
    }
    return framework::utf8_replace_invalid(framework::encode_form_fields(kept));
  }
  if (json_type(type)) {
    return filtered_json_text(request.body());
  }
  return std::string(kNotAvailable);
}

}  // namespace

bool is_credential_name(std::string_view name) {
  const std::string lower = toolbox::lower(name);
  return lower.find("pass") != std::string::npos || lower.find("secret") != std::string::npos ||
         lower.find("token") != std::string::npos;
}

bool is_credential_header(std::string_view name) {
  const std::string lower = toolbox::lower(name);
  return lower == "cookie" || lower == "authorization" || is_credential_name(name);
}

Json without_credentials(const Json& value) {
  if (value.is_object()) {
    Json kept = Json::object();
    for (const auto& [key, member] : value.items()) {
      if (!is_credential_name(key)) {
        kept[key] = without_credentials(member);
      }
    }
    return kept;
  }
  if (value.is_array()) {
    Json kept = Json::array();
    for (const Json& item : value) {
      kept.push_back(without_credentials(item));
    }
    return kept;
  }
  return value;
}

std::string request_log_line(const framework::Request& request) {
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers()) {
    if (!is_credential_header(name)) {
      headers[framework::utf8_replace_invalid(name)] = framework::utf8_replace_invalid(value);
    }
  }
  return "Request - Method: " + request.method() +
         ", Path: " + framework::utf8_replace_invalid(request.path()) +
         ", Headers: " + toolbox::py_repr(headers) + ", Body: " + request_body(request);
}

std::string response_log_line(const framework::ResponseRecord& response) {
  const std::string status = "Response - Status: " + framework::status_line(response.status);
  if (response.passthrough) {
    return status + " (Direct Passthrough Mode)";
  }
  const std::string data = json_type(mimetype_of(response.content_type))
                               ? filtered_json_text(response.body)
                               : std::string(kNotAvailable);
  return status + ", Data: " + data;
}

}  // namespace dcf::webserver
