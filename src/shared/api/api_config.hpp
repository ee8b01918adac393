#pragma once

#include <cstddef>
#include <string>

#include "redis_utils/redis_interface.hpp"
#include "toolbox/errors.hpp"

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

}  // namespace dcf::api
