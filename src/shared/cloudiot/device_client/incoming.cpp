#include "cloudiot/device_client/incoming.hpp"

#include <utility>

#include "cloudiot/hub_protocol/topics.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace dcf::cloudiot::device_client {

Incoming read_incoming(std::string_view topic, std::string_view payload) {
  namespace hp = cloudiot::hub_protocol;
  if (auto request = hp::parse_method_request_topic(topic)) {
    MethodRequest r;
    r.name = std::move(request->name);
    r.request_id = std::move(request->rid);
    try {
      r.payload = toolbox::parse_json(payload);
    } catch (const ValueError& e) {
      r.payload = std::string(payload);
      r.payload_is_json = false;
      r.payload_error = e.what();
    }
    return r;
  }
  if (auto answer = hp::parse_twin_response_topic(topic)) {
    return TwinAnswer{std::move(answer->rid), answer->status};
  }
  return Unexpected{};
}

}  // namespace dcf::cloudiot::device_client
