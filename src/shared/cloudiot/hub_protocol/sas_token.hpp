#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How a device proves itself to the IoT hub: its user name and its shared access signature.
namespace dcf::cloudiot::hub_protocol {

// The version of the hub's MQTT device protocol that the station speaks.
inline constexpr std::string_view API_VERSION = "2021-04-12";

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// Strict: nothing for text that is not padded standard base64 (no white space, no line breaks).
std::optional<std::string> base64_decode(std::string_view text);

// "<host>/devices/<device id>": what a device token grants access to.
std::string token_resource(std::string_view host, std::string_view device_id);

// "SharedAccessSignature sr=<resource>&sig=<signature>&se=<expiry>": the resource URL-quoted,
// the signature the base64 HMAC-SHA256, keyed with the base64-decoded device key, of the quoted
// resource, a line feed and the expiry (seconds since the epoch), URL-quoted too.
// dcf::ValueError "Invalid device key" (the key is never quoted) when the key is not base64.
std::string make_sas_token(std::string_view resource, std::string_view key_base64,
                           std::int64_t expiry);

// "<host>/<device id>/?api-version=<API_VERSION>": the user name of a device's CONNECT.
std::string device_user_name(std::string_view host, std::string_view device_id);

}  // namespace dcf::cloudiot::hub_protocol
