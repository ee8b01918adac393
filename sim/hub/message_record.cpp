#include "sim/hub/message_record.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "cloudiot/hub_protocol/sas_token.hpp"
#include "cloudiot/hub_protocol/topics.hpp"
#include "platform/calendar.hpp"
#include "platform/clock.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::sim::hub {

namespace {

namespace hp = cloudiot::hub_protocol;

bool is_utf8(const std::string& text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (toolbox::utf8::decode(text, pos) == toolbox::utf8::INVALID) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string utc_stamp() {
  const auto now = std::chrono::floor<std::chrono::milliseconds>(platform::clock().system_now());
  const auto ms = now - std::chrono::floor<std::chrono::seconds>(now);
  const std::tm utc = platform::utc_fields(std::chrono::floor<std::chrono::seconds>(now));
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms.count()));
  return text;
}

toolbox::Json message_record(const std::string& device, const std::string& topic,
                             const std::string& body) {
  toolbox::Json record = toolbox::Json::object();
  record["device"] = device;
  record["topic"] = topic;
  record["message_id"] = nullptr;
  record["properties"] = nullptr;
  const std::string prefix = hp::events_topic_prefix(device);
  const auto bag = hp::decode_property_bag(std::string_view(topic).substr(prefix.size()));
  if (bag) {
    toolbox::Json properties = toolbox::Json::object();
    for (const auto& [name, value] : *bag) {
      if (name == hp::MESSAGE_ID) {
        record["message_id"] = value;
      } else {
        properties[name] = value;
      }
    }
    record["properties"] = std::move(properties);
  }
  record["body"] = is_utf8(body) ? toolbox::Json(body) : toolbox::Json(nullptr);
  record["body_base64"] = hp::base64_encode(body);
  record["time"] = utc_stamp();
  return record;
}

}  // namespace dcf::sim::hub
