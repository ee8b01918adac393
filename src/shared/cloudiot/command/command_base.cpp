#include "cloudiot/command/command_base.hpp"

#include <chrono>
#include <utility>

#include "cloudiot/backlog.hpp"

namespace dcf::cloudiot::command {

CommandBase::CommandBase(const std::string& class_name) : _logger(log::get_logger(class_name)) {}

void CommandBase::enqueue(int conn_id) const {
  _logger.info("Enqueuing connector " + std::to_string(conn_id) + " command ...");
  Backlog::instance().write(*this, conn_id);
}

TelemetryCommand::TelemetryCommand(const std::string& class_name, std::string_view command_name,
                                   toolbox::Json data)
    : CommandBase(class_name), _data(std::move(data)) {
  _data["method"] = command_name;
}

std::string TelemetryCommand::format_datetime(const toolbox::DateTime& date_time) {
  // Fractions and zone are dropped: the wall-clock reading to the second.
  const toolbox::DateTime whole{std::chrono::floor<std::chrono::seconds>(date_time.clock),
                                std::nullopt};
  return toolbox::isoformat(whole, ' ');
}

}  // namespace dcf::cloudiot::command
