// What reaches a device client from the hub: the topic (up to the first line feed) and the
// payload. Whatever it is, it is read without a crash, and what reads as a request or an answer
// is written again to a topic that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "cloudiot/device_client/connection_string.hpp"
#include "cloudiot/device_client/incoming.hpp"
#include "cloudiot/hub_protocol/topics.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "toolbox/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dc = dcf::cloudiot::device_client;
  namespace hp = dcf::cloudiot::hub_protocol;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\n');
  const std::string_view topic = input.substr(0, cut);
  const std::string_view payload = cut == std::string_view::npos ? "" : input.substr(cut + 1);

  const dc::Incoming incoming = dc::read_incoming(topic, payload);
  if (const auto* request = std::get_if<dc::MethodRequest>(&incoming)) {
    const auto again = hp::parse_method_request_topic(
        hp::method_request_topic(request->name, request->request_id));
    dcf::fuzz::require(again && again->name == request->name && again->rid == request->request_id,
                       "a method request reads back differently");
  } else if (const auto* answer = std::get_if<dc::TwinAnswer>(&incoming)) {
    const auto again =
        hp::parse_twin_response_topic(hp::twin_response_topic(answer->status, answer->request_id));
    dcf::fuzz::require(again && again->status == answer->status && again->rid == answer->request_id,
                       "a twin answer reads back differently");
  }
  if (const auto bag = hp::decode_property_bag(topic)) {
    dcf::fuzz::require(hp::decode_property_bag(hp::encode_property_bag(*bag)) == bag,
                       "a property bag reads back differently");
  }
  try {
    dc::parse_connection_string(input);
  } catch (const dcf::ValueError&) {
  }
  return 0;
}
