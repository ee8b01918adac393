#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "redis_utils/redis_interface.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace dcf::api {

// The settings of the command API; the station runs with the defaults.
struct ApiConfig {
  std::string req_channel = "evse_command_req";
  // The request's uuid takes the place of the braces.
  std::string res_channel_fmt = "evse_command_res:{}";
  // The caller's wait for a response; printed as given ("15", "0.3").
  redis_utils::Timeout req_timeout = 15;
  double listener_timeout = 0.5;  // seconds per poll of the listener
  std::size_t max_worker_threads = 10;
};

// Every failure a caller of the command API meets.
class ApiException : public dcf::Error {
 public:
  using Error::Error;
};

// A command that refused its input: the text as for any failure, and the refusal's error map as
// the command raised it (an argument or property name to its list of messages, a nested record
// to a map of the same shape), so that the caller can show each message at its own field.
class ApiRefusal : public ApiException {
 public:
  ApiRefusal(const std::string& text, toolbox::Json error_map)
      : ApiException(text), _error_map(std::move(error_map)) {}

  const toolbox::Json& error_map() const noexcept { return _error_map; }

 private:
  toolbox::Json _error_map;
};

}  // namespace dcf::api
