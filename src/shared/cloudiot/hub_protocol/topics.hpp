#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The topics of the hub's MQTT device protocol: device-to-cloud messages with their property bag,
// reported-property patches and their answers, direct-method requests and their answers.
namespace dcf::cloudiot::hub_protocol {

// Names and values in order, as a property bag or a topic's query carries them.
using Properties = std::vector<std::pair<std::string, std::string>>;

// The system property of a message's id.
inline constexpr std::string_view MESSAGE_ID = "$.mid";

// "name=value&name=value", each name and value URL-quoted.
std::string encode_property_bag(const Properties& properties);
// The decoded pairs; nothing when a pair has no "=" or a bad escape. An empty bag has no pair.
std::optional<Properties> decode_property_bag(std::string_view bag);

// "devices/<device id>/messages/events/", then the encoded property bag.
std::string events_topic_prefix(std::string_view device_id);
std::string events_topic(std::string_view device_id, const Properties& properties);

// The subscriptions of a device.
inline constexpr std::string_view METHOD_REQUESTS = "$iothub/methods/POST/#";
inline constexpr std::string_view TWIN_RESPONSES = "$iothub/twin/res/#";

// "$iothub/twin/PATCH/properties/reported/?$rid=<rid>"
std::string twin_patch_topic(std::string_view rid);
// The request id of a patch topic.
std::optional<std::string> parse_twin_patch_topic(std::string_view topic);

// "$iothub/twin/res/<status>/?$rid=<rid>", then "&$version=<version>" when given.
std::string twin_response_topic(int status, std::string_view rid,
                                std::optional<std::int64_t> version = std::nullopt);
struct TwinResponse {
  int status;
  std::string rid;
  std::optional<std::int64_t> version;
};
std::optional<TwinResponse> parse_twin_response_topic(std::string_view topic);

// "$iothub/methods/POST/<name>/?$rid=<rid>"
std::string method_request_topic(std::string_view name, std::string_view rid);
struct MethodRequestTopic {
  std::string name;
  std::string rid;
};
std::optional<MethodRequestTopic> parse_method_request_topic(std::string_view topic);

// "$iothub/methods/res/<status>/?$rid=<rid>"
std::string method_response_topic(int status, std::string_view rid);
struct MethodResponseTopic {
  int status;
  std::string rid;
};
std::optional<MethodResponseTopic> parse_method_response_topic(std::string_view topic);

// Whether `name` may stand as one level of a topic: not empty, no "/", "+", "#" or NUL.
bool valid_topic_level(std::string_view name);

}  // namespace dcf::cloudiot::hub_protocol
