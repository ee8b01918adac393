#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "log/logger.hpp"
#include "toolbox/json.hpp"
#include "toolbox/misc/datetime.hpp"

namespace dcf::cloudiot {
class CloudIoTHandler;
}

namespace dcf::cloudiot::command {

// A message for the IoT hub. A producer builds one and queues it with enqueue; from then on it
// exists only as its record, the JSON text of get_arg_dict: "class_name" first, then one member
// per constructor argument, absent optionals as null. The cloud thread rebuilds it from the
// record and sends it. Building or queueing a command touches no cloud link: the cloud-link object
// is reached only when a command is sent.
class CommandBase {
 public:
  virtual ~CommandBase() = default;

  // The name of the concrete class, as records carry it.
  const std::string& class_name() const { return _class_name; }

  // The command record.
  virtual std::string get_arg_dict() const = 0;
  // Appends the record to the connector's persistent backlog; store errors reach the caller.
  virtual void enqueue(int conn_id) const;
  // The same, once for `once_id` (Backlog::write_once); true when it was queued now.
  bool enqueue_once(int conn_id, std::string_view once_id) const;
  // Logs "Sending connector <id> command (<sent + 1>/<cap>)..." and returns what the delivery
  // returns; its errors reach the caller. Checks no cap.
  boost::asio::awaitable<bool> send(int conn_id);

  // The generic rebuild: takes "class_name" out of `arg_dict` (the caller's map no longer holds
  // it), finds the class in the table of command classes (exact names) and constructs it from the
  // remaining members as they stand, nothing converted. dcf::KeyError for a missing or unknown
  // class name, dcf::TypeError for members the class does not take, a required one missing or a
  // value of the wrong kind.
  static std::unique_ptr<CommandBase> get_instance_from_dict(toolbox::Json& arg_dict);

 protected:
  // `class_name` names the class and its logger.
  explicit CommandBase(std::string class_name);

  // The delivery through the connector's device client; the base delivers nothing (false).
  virtual boost::asio::awaitable<bool> _send(int conn_id);
  // The process's cloud-link object, built on the spot when the process has none yet.
  static CloudIoTHandler& _get_cloud_iot_handler();

  std::string _class_name;
  log::Logger& _logger;
};

// A message whose content is the JSON text of its body, ended by "method": the command name.
class TelemetryCommand : public CommandBase {
 public:
  // "%Y-%m-%d %H:%M:%S": the form of the date-times of bodies and records.
  static std::string format_datetime(const toolbox::DateTime& date_time);
  // That form read back: exactly "YYYY-MM-DD HH:MM:SS", no fraction, no zone; dcf::ValueError
  // "time data '<text>' does not match format '%Y-%m-%d %H:%M:%S'" otherwise.
  static toolbox::DateTime parse_datetime(std::string_view text);

  const toolbox::Json& data() const { return _data; }

 protected:
  TelemetryCommand(const std::string& class_name, std::string_view command_name,
                   toolbox::Json data);

  // Delivers the JSON text of _data as one message of the connector's client, with a fresh
  // version-4 message id and the application property "environment" (the static IOT property),
  // retried with the same message after each failure until the hub takes it; true then. A
  // cancellation ends it at once, silently; errors before the first attempt (no client for the
  // connector, the store unreadable) reach the caller.
  boost::asio::awaitable<bool> _send(int conn_id) override;

  toolbox::Json _data;
};

}  // namespace dcf::cloudiot::command
