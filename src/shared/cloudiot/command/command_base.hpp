#pragma once

#include <string>

#include "log/logger.hpp"
#include "toolbox/json.hpp"
#include "toolbox/misc/datetime.hpp"

namespace dcf::cloudiot::command {

// A message for the IoT hub. A producer builds one and queues it with enqueue; from then on it
// exists only as its record, the JSON text of get_arg_dict: "class_name" first, then one member
// per constructor argument, absent optionals as null.
class CommandBase {
 public:
  virtual ~CommandBase() = default;

  // The command record.
  virtual std::string get_arg_dict() const = 0;
  // Appends the record to the connector's persistent backlog; store errors reach the caller.
  virtual void enqueue(int conn_id) const;

 protected:
  // `class_name` names the logger.
  explicit CommandBase(const std::string& class_name);

  log::Logger& _logger;
};

// A message whose content is the JSON text of its body, ended by "method": the command name.
class TelemetryCommand : public CommandBase {
 public:
  // "%Y-%m-%d %H:%M:%S": the form of the date-times of bodies and records.
  static std::string format_datetime(const toolbox::DateTime& date_time);

  const toolbox::Json& data() const { return _data; }

 protected:
  TelemetryCommand(const std::string& class_name, std::string_view command_name,
                   toolbox::Json data);

  toolbox::Json _data;
};

}  // namespace dcf::cloudiot::command
