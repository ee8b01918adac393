#include "error_reporting/crash_report_request.hpp"

#include "log/log_handler.hpp"

namespace dcf::error_reporting {

std::string CrashReportCommand::one_shot_channel(int conn_id) {
  return "cloud_iot-" + std::to_string(conn_id) + ":one_shot";
}

toolbox::Json CrashReportCommand::serialise() const {
  return toolbox::Json{{"class_name", class_name}};
}

void CrashReportCommand::enqueue(int conn_id,
                                 const redis_utils::RedisInterface& ri_volatile) const {
  log::LogHandler::instance()
      .get_logger(std::string(class_name))
      .info("Enqueuing error report " + std::to_string(conn_id) + " ...");
  ri_volatile.publish(one_shot_channel(conn_id), serialise());
}

}  // namespace dcf::error_reporting
