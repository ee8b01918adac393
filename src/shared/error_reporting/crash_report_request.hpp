#pragma once

#include <string>
#include <string_view>

#include "redis_utils/redis_interface.hpp"

namespace dcf::error_reporting {

// The request for a cloud crash report of one connector: the one-shot message whose serialised
// form, {"class_name": "CrashReportCommand"}, is all a request carries. The cloud link reads the
// connector's pending fault records only when it sends the report.
class CrashReportCommand {
 public:
  static constexpr std::string_view class_name = "CrashReportCommand";

  // "cloud_iot-<conn_id>:one_shot", where the cloud link reads one-shot messages of a connector.
  static std::string one_shot_channel(int conn_id);

  toolbox::Json serialise() const;

  // Logs "Enqueuing error report <conn_id> ..." and publishes the serialised form on the
  // connector's one-shot channel of the volatile server. A request is stored nowhere else.
  void enqueue(int conn_id, const redis_utils::RedisInterface& ri_volatile) const;
};

}  // namespace dcf::error_reporting
