#include "cloudiot/command/command_base.hpp"

#include <chrono>
#include <utility>

#include "cloudiot/backlog.hpp"
#include "cloudiot/command/command_table.hpp"
#include "cloudiot/handler.hpp"
#include "log/log_handler.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::cloudiot::command {

CommandBase::CommandBase(std::string class_name)
    : _class_name(std::move(class_name)),
      _logger(log::LogHandler::instance().get_logger(_class_name)) {}

void CommandBase::enqueue(int conn_id) const {
  _logger.info("Enqueuing connector " + std::to_string(conn_id) + " command ...");
  Backlog::instance().write(*this, conn_id);
}

bool CommandBase::enqueue_once(int conn_id, std::string_view once_id) const {
  _logger.info("Enqueuing connector " + std::to_string(conn_id) + " command ...");
  return Backlog::instance().write_once(*this, conn_id, once_id);
}

boost::asio::awaitable<bool> CommandBase::send(int conn_id) {
  const CloudIoTHandler& handler = _get_cloud_iot_handler();
  _logger.info("Sending connector " + std::to_string(conn_id) + " command (" +
               std::to_string(handler.messages_sent() + 1) + "/" + handler.max_messages_text() +
               ")...");
  co_return co_await _send(conn_id);
}

boost::asio::awaitable<bool> CommandBase::_send(int /*conn_id*/) {
  co_return false;
}

CloudIoTHandler& CommandBase::_get_cloud_iot_handler() {
  return CloudIoTHandler::instance();
}

std::unique_ptr<CommandBase> CommandBase::get_instance_from_dict(toolbox::Json& arg_dict) {
  return find_command_class(take_class_name(arg_dict)).construct(arg_dict);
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

toolbox::DateTime TelemetryCommand::parse_datetime(std::string_view text) {
  // The ISO reader takes any one separator, fractions and offsets: the layout is checked first.
  const bool layout = text.size() == 19 && text[4] == '-' && text[7] == '-' && text[10] == ' ' &&
                      text[13] == ':' && text[16] == ':';
  const auto parsed = layout ? toolbox::fromisoformat(text) : std::nullopt;
  if (!parsed) {
    throw ValueError("time data " + toolbox::py_repr_str(text) +
                     " does not match format '%Y-%m-%d %H:%M:%S'");
  }
  return *parsed;
}

}  // namespace dcf::cloudiot::command
