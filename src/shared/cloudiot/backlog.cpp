#include "cloudiot/backlog.hpp"

#include <fmt/format.h>

#include <utility>

#include "cloudiot/command/command_base.hpp"
#include "cloudiot/command/command_table.hpp"
#include "log/log_handler.hpp"
#include "redis_utils/reply.hpp"
#include "toolbox/repr.hpp"

namespace dcf::cloudiot {

void Backlog::configure(std::string persistent_sock) {
  _persistent_sock = std::move(persistent_sock);
}

std::string Backlog::key(int conn_id) {
  return fmt::format(fmt::runtime(_backlog_key), conn_id);
}

Backlog::Backlog()
    : _logger(log::LogHandler::instance().get_logger("Backlog")), _ri(_persistent_sock) {}

void Backlog::write(const command::CommandBase& command, int conn_id) {
  _ri.rpush(key(conn_id), {toolbox::Json(command.get_arg_dict())});
}

bool Backlog::write_once(const command::CommandBase& command, int conn_id,
                         std::string_view once_id) {
  // The mark first: a write that the server refuses fails before anything is changed.
  static constexpr std::string_view APPEND_ONCE =
      "if redis.call('SET', KEYS[2], '1', 'NX', 'EX', ARGV[2]) then "
      "return redis.call('RPUSH', KEYS[1], ARGV[1]) end return 0";
  const std::string mark = fmt::format("cloud_iot-{}:once:{}", conn_id, once_id);
  const std::string record = command.get_arg_dict();
  const std::string ttl = std::to_string(ONCE_DAYS * 24 * 3600);
  const redis_utils::ReplyPtr reply =
      _ri.client().command({"EVAL", APPEND_ONCE, "2", key(conn_id), mark, record, ttl});
  return reply->integer > 0;
}

std::unique_ptr<command::CommandBase> Backlog::read(int conn_id) {
  const std::string name = key(conn_id);
  const std::vector<std::string> head = _ri.lrange(name, 0, 0);
  if (head.empty()) {
    _logger.debug("There are no commands to process");
    return nullptr;
  }
  try {
    return command::rebuild_backlog_record(head.front());
  } catch (const std::exception& e) {
    _logger.exception("Failed to instantiate command from data: " +
                      toolbox::py_repr(toolbox::Json::array({head.front()})) + ". " + e.what());
  }
  delete_(conn_id);
  return nullptr;
}

void Backlog::delete_(int conn_id) {
  _ri.ltrim(key(conn_id), 1, -1);
}

}  // namespace dcf::cloudiot
