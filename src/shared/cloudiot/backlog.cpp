#include "cloudiot/backlog.hpp"

#include <fmt/format.h>

#include <utility>

#include "cloudiot/command/command_base.hpp"

namespace dcf::cloudiot {

void Backlog::configure(std::string persistent_sock) {
  _persistent_sock = std::move(persistent_sock);
}

std::string Backlog::key(int conn_id) {
  return fmt::format(fmt::runtime(_backlog_key), conn_id);
}

Backlog::Backlog() : _logger(log::get_logger("Backlog")), _ri(_persistent_sock) {}

void Backlog::write(const command::CommandBase& command, int conn_id) {
  _ri.rpush(key(conn_id), {toolbox::Json(command.get_arg_dict())});
}

}  // namespace dcf::cloudiot
