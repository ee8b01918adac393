#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "cloudiot/device_client/messages.hpp"

namespace dcf::cloudiot::device_client {

// The hub's answer to a reported-property patch.
struct TwinAnswer {
  std::string request_id;
  int status;
};

// A message the client does not take: dropped with a line in the log.
struct Unexpected {};

using Incoming = std::variant<MethodRequest, TwinAnswer, Unexpected>;

// What a message that arrived on a device's subscriptions is: a direct-method request (its payload
// read as JSON, or kept as text when it is not JSON), a twin answer, or nothing the client takes
// (an unknown topic, a request without its id, a status that is no number).
Incoming read_incoming(std::string_view topic, std::string_view payload);

}  // namespace dcf::cloudiot::device_client
