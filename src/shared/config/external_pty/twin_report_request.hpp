#pragma once

#include <string_view>

#include "redis_utils/redis_interface.hpp"
#include "toolbox/json.hpp"

namespace dcf::config {

// The request for a device-twin report of one connector: the one-shot message whose serialised
// form, {"class_name": "PatchTwinReportedProperties"}, is all a request carries. The cloud link
// builds the connector's reported map only when it serves the request.
class PatchTwinReportedProperties {
 public:
  static constexpr std::string_view class_name = "PatchTwinReportedProperties";

  toolbox::Json serialise() const;

  // Logs "Enqueuing connector <conn_id> twin ..." and publishes the serialised form on the
  // connector's one-shot channel "cloud_iot-<conn_id>:one_shot" of the volatile server; a request
  // published while nobody listens is lost. Errors of the server reach the caller.
  void enqueue(int conn_id, const redis_utils::RedisInterface& ri_volatile) const;
};

}  // namespace dcf::config
