#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "redis_utils/unix_socket_path.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::cloudiot {

namespace command {
class CommandBase;
}

// The per-connector queue of cloud messages that must not be lost: the persistent list
// "cloud_iot-<conn_id>:backlog", oldest at the head. Producers of any process append at the tail;
// only the cloud thread's drain loop reads and removes, at the head. Construction sends nothing.
class Backlog : public toolbox::Singleton<Backlog> {
 public:
  static constexpr std::string_view _backlog_key = "cloud_iot-{}:backlog";

  // The persistent server's socket, before the first instance; the station's by default.
  static void configure(std::string persistent_sock);
  static std::string key(int conn_id);

  // Appends the command's record, as it is, to the tail of the connector's list.
  void write(const command::CommandBase& command, int conn_id);
  // The same, once for `once_id`: a record that a producer may have appended already (it ended
  // before it could note so) is appended only when no record was appended for this id and
  // connector within ONCE_DAYS. The append and its mark, "cloud_iot-<conn_id>:once:<once_id>",
  // are one step of the server. True when it was appended now.
  bool write_once(const command::CommandBase& command, int conn_id, std::string_view once_id);
  static constexpr int ONCE_DAYS = 30;
  // The command at the head, rebuilt by its class, without removing it; nothing when the list is
  // empty. A head that cannot be rebuilt is logged ("Failed to instantiate command from data: "),
  // removed, and nothing is returned, so it never blocks the queue.
  std::unique_ptr<command::CommandBase> read(int conn_id);
  // Removes the head (nothing when the list is empty or missing).
  void delete_(int conn_id);

 private:
  friend class toolbox::Singleton<Backlog>;
  Backlog();

  inline static std::string _persistent_sock{redis_utils::UnixSocketPath::persistent_sock};

  log::Logger& _logger;
  redis_utils::RedisInterface _ri;
};

}  // namespace dcf::cloudiot
