#pragma once

#include <string>
#include <utility>
#include <vector>

#include "toolbox/json.hpp"

namespace dcf::cloudiot::device_client {

// A device-to-cloud message: its content, its id and its application properties.
struct Message {
  explicit Message(std::string text) : data(std::move(text)) {}
  std::string data;
  std::string message_id;
  std::vector<std::pair<std::string, std::string>> custom_properties;
};

// A direct-method request as the hub sent it. `payload` is the request's JSON value; a payload that
// the JSON reader refuses (not JSON, or beyond its bounds) is handed on as its text
// (`payload_is_json` false) with the reader's reason in `payload_error`.
struct MethodRequest {
  std::string name;
  std::string request_id;
  toolbox::Json payload;
  bool payload_is_json = true;
  std::string payload_error;
};

// The answer to a direct-method request.
struct MethodResponse {
  static MethodResponse create_from_method_request(const MethodRequest& request, int status,
                                                   toolbox::Json payload) {
    return MethodResponse{request.request_id, status, std::move(payload)};
  }
  std::string request_id;
  int status;
  toolbox::Json payload;
};

}  // namespace dcf::cloudiot::device_client
