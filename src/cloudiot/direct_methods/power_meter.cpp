#include "src/cloudiot/direct_methods/power_meter.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <iconv.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "config/configschema.hpp"
#include "config/schema/field.hpp"
#include "config/schema/schema.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/percent_encoding.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::morlan::cloudiot {

using dcf::cloudiot::answer_record;
using toolbox::Json;
namespace schema = dcf::config::schema;

namespace {

// The host part of the address: an IPv6 address in brackets, else a host name or dotted IPv4
// address; none for anything else (a "/", "@", "?", "#" or blank would change what is asked).
std::optional<std::string> host_part(const Json& ip) {
  if (!ip.is_string()) {
    return std::nullopt;
  }
  const std::string& text = ip.get_ref<const std::string&>();
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return "[" + text + "]";
  }
  if (dcf::config::configschema::is_host_name(text)) {
    return text;
  }
  return std::nullopt;
}

// The port as digits: a whole number from 1 to 65535, given as a number or as digits.
std::optional<std::string> port_part(const Json& port) {
  int64_t value = 0;
  if (port.is_number_integer()) {
    value = port.get<int64_t>();
  } else if (port.is_string()) {
    const std::string& text = port.get_ref<const std::string&>();
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    value = std::stoll(text);
  } else {
    return std::nullopt;
  }
  if (value < 1 || value > 65535) {
    return std::nullopt;
  }
  return std::to_string(value);
}

// A text as it is, a number in its decimal digits.
std::optional<std::string> credential(const Json& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (value.is_number()) {
    return toolbox::py_str(value);
  }
  return std::nullopt;
}

schema::Field::Validator rule(std::optional<std::string> (*part)(const Json&),
                              const char* message) {
  return [part, message](const Json& value, const schema::Context&) {
    if (!part(value)) {
      throw schema::ValidationError(message);
    }
  };
}

const schema::Schema& meter_schema() {
  static const schema::Schema SCHEMA({
      schema::raw("ip").required().validate(
          rule(host_part, "Not a valid IP address or host name.")),
      schema::raw("port").required().validate(
          rule(port_part, "Not a valid port: a whole number from 1 to 65535.")),
      schema::raw("user").required().validate(rule(credential, "Not a text or a number.")),
      schema::raw("password").required().validate(rule(credential, "Not a text or a number.")),
  });
  return SCHEMA;
}

struct Transfer {
  std::string body;
  bool too_large = false;
  const toolbox::Event* stopping = nullptr;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer.body.size() + n > GetMeasuresPowerMeterMethodHandler::MAX_ANSWER_BYTES) {
    transfer.too_large = true;
    return 0;  // ends the transfer
  }
  transfer.body.append(data, n);
  return n;
}

// Ends the transfer when the cloud link stops.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stopping->is_set() ? 1 : 0;
}

std::string too_large_text() {
  return "The power meter's page is larger than a method answer can carry (" +
         std::to_string(GetMeasuresPowerMeterMethodHandler::MAX_ANSWER_BYTES) + " bytes)";
}

// The declared character set of a Content-Type value, lower-cased; "" when none.
std::string charset_of(std::string_view content_type) {
  const std::string lowered = toolbox::lower(content_type);
  const size_t at = lowered.find("charset=");
  if (at == std::string::npos) {
    return "";
  }
  std::string_view value = std::string_view(lowered).substr(at + 8);
  value = value.substr(0, value.find(';'));
  value = toolbox::strip(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

std::string utf8_replacing(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    const size_t start = pos;
    const char32_t cp = toolbox::utf8::decode(bytes, pos);
    if (cp == toolbox::utf8::INVALID) {
      toolbox::utf8::append(out, toolbox::utf8::REPLACEMENT);
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

// Through iconv; none when the character set is unknown to it.
std::optional<std::string> converted(const std::string& body, const std::string& charset) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return std::nullopt;
  }
  std::string out;
  char* in = const_cast<char*>(body.data());
  size_t in_left = body.size();
  char buffer[4096];
  while (true) {
    char* out_ptr = buffer;
    size_t out_left = sizeof buffer;
    const size_t rc = ::iconv(cd, in_left > 0 ? &in : nullptr, &in_left, &out_ptr, &out_left);
    out.append(buffer, out_ptr - buffer);
    if (rc != static_cast<size_t>(-1)) {
      if (in_left == 0) {
        break;
      }
      continue;
    }
    if (errno == E2BIG) {
      continue;
    }
    // A byte that does not decode (or a sequence cut off at the end): replaced, and on.
    toolbox::utf8::append(out, toolbox::utf8::REPLACEMENT);
    ++in;
    --in_left;
    if (in_left == 0) {
      break;
    }
  }
  ::iconv_close(cd);
  return out;
}

}  // namespace

GetMeasuresPowerMeterMethodHandler::GetMeasuresPowerMeterMethodHandler()
    : DirectMethod("GetMeasuresPowerMeterMethodHandler") {}

std::string GetMeasuresPowerMeterMethodHandler::decode_body(const std::string& body,
                                                            const std::string& content_type) {
  const std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") {
    return utf8_replacing(body);
  }
  return converted(body, charset).value_or(utf8_replacing(body));
}

Json GetMeasuresPowerMeterMethodHandler::_execute(const Json& payload, int /*connector_id*/) {
  const Json loaded = _load_members(meter_schema(), payload);
  const std::string url =
      "http://" + *host_part(loaded["ip"]) + ":" + *port_part(loaded["port"]) +
      "/services/data.xml?user=" + toolbox::percent_encode(*credential(loaded["user"])) +
      "&password=" + toolbox::percent_encode(*credential(loaded["password"]));

  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 &curl_easy_cleanup);
  if (!curl) {
    throw dcf::RuntimeError("the HTTP client could not be made");
  }
  Transfer transfer{.stopping = &_stopping()};
  char error[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");  // a meter of the local network: never a proxy
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, TIMEOUT_MS);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  const CURLcode rc = curl_easy_perform(handle);
  if (transfer.too_large) {
    throw dcf::ValueError(too_large_text());
  }
  if (rc != CURLE_OK) {
    throw dcf::ConnectionError(error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc));
  }
  const char* content_type = nullptr;
  curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &content_type);
  std::string text = decode_body(transfer.body, content_type ? content_type : "");
  if (toolbox::dump_json(Json(text)).size() > MAX_ANSWER_BYTES) {
    throw dcf::ValueError(too_large_text());
  }
  return answer_record(std::move(text), 200);
}

}  // namespace dcf::morlan::cloudiot
