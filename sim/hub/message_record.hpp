#pragma once

#include <string>

#include "toolbox/json.hpp"

namespace dcf::sim::hub {

// The record of one device-to-cloud message as the control tool lists it: "device", "topic",
// "message_id" (the decoded "$.mid", or null), "properties" (every other pair of the property
// bag, names and values decoded, in order; null when the bag cannot be decoded), "body" (the
// text, or null when the bytes are not UTF-8), "body_base64" and "time" (UTC, milliseconds).
toolbox::Json message_record(const std::string& device, const std::string& topic,
                             const std::string& body);

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string utc_stamp();

}  // namespace dcf::sim::hub
