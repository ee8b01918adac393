#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/schema/schema.hpp"

// The schemas of the settings that the set-up pages post as JSON. Each route loads the decoded
// body through its schema and answers a failed load with the error map.
namespace dcf::config::configschema {

// The longest text of one field of the static addressing, and of a time-zone name.
inline constexpr std::size_t ADDRESS_TEXT_CAP = 64;

// A WPA2 pre-shared key: a pass phrase of 8 to 63 printable ASCII characters, or the key itself
// as 64 hexadecimal digits; with `allow_empty` also the empty text (no key, an open network).
// Fails with "A WPA pass phrase is 8 to 63 printable ASCII characters or 64 hexadecimal
// digits." (", or empty" before the full stop when allowed).
schema::Field::Validator wpa_pass_phrase(bool allow_empty);

// A host name (labels of 1 to 63 letters, digits and "-", not beginning or ending with "-",
// separated by dots, 253 characters at most) or a dotted IPv4 address, which has that form too.
// Nothing else: a text that could read as an option or carry a blank never passes.
bool is_host_name(std::string_view host);
// The same as a rule: "Not a valid host name or IPv4 address."
schema::Field::Validator host_name();

// Record rule of a phase map: no phase mapped twice. Values left out or null map nothing; 0
// counts like any other value. Fails with "Phases can only be mapped once".
void validate_different_values(const schema::Json& data, const schema::Context& context);

// {"manual_apn": text}
const schema::Schema& manual_apn_schema();
// Static addressing of the wired interface: six texts of at most ADDRESS_TEXT_CAP characters,
// all required; "static_mode" is "1" (static), "0" or empty (automatic). With "1" (the only mode
// the network manager applies as static), "static_ip", "gateway" and "dns_1" must be dotted IPv4
// addresses, "dns_2" one or empty, "mask" a contiguous netmask of at least one bit, the gateway
// inside the address's subnet, the address and the gateway hosts of that subnet (neither the
// unspecified, a loopback, a multicast or the broadcast address, nor the network's own or its
// broadcast address), and a name server none of the first, a loopback one excepted; each refusal
// stands under its field. The automatic modes take the texts as they are.
const schema::Schema& wifi_static_properties_schema();
// {"ssid": text, "wifisecret": text}
const schema::Schema& wifi_schema();
// L1 required, L2 and L3 optional and nullable, each 1 to 3; no phase mapped twice.
const schema::Schema& phase_map_schema_fields();
// {"phase_map": <phase_map_schema_fields>}
const schema::Schema& phase_map_schema();
// {"access_point_pass": a WPA pass phrase, not empty}
const schema::Schema& access_point_password_schema();
// {"language": text}
const schema::Schema& language_schema();
// {"credential_user": at least 4 characters, "credential_password": 8 to 64 characters}
const schema::Schema& user_schema();

// Tells whether the operating system knows a time-zone name; none when it cannot tell.
using TimezoneCheck = std::function<std::optional<bool>(const std::string& timezone)>;
// {"timezone": text of at most ADDRESS_TEXT_CAP characters, or null}, optional; a name the check
// refuses fails with "Invalid timezone: <name>". Null is accepted without asking. A name the check
// cannot tell about is refused from outside and kept in the store's own form (the stored zone
// survives a start on a host whose listing fails).
schema::Schema timezone_schema(TimezoneCheck timezone_exists);

}  // namespace dcf::config::configschema
