#include "config/external_pty/twin_report_request.hpp"

#include <string>

#include "error_reporting/crash_report_request.hpp"
#include "log/log_handler.hpp"

namespace dcf::config {

toolbox::Json PatchTwinReportedProperties::serialise() const {
  return toolbox::Json{{"class_name", class_name}};
}

void PatchTwinReportedProperties::enqueue(int conn_id,
                                          const redis_utils::RedisInterface& ri_volatile) const {
  log::LogHandler::instance()
      .get_logger(std::string(class_name))
      .info("Enqueuing connector " + std::to_string(conn_id) + " twin ...");
  ri_volatile.publish(error_reporting::CrashReportCommand::one_shot_channel(conn_id), serialise());
}

}  // namespace dcf::config
