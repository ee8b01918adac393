#pragma once

#include <string>
#include <string_view>

#include "redis_utils/redis_interface.hpp"
#include "redis_utils/unix_socket_path.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::ocpp16 {

// The persistent channel on which the charging processes announce cars to the OCPP client.
inline constexpr std::string_view REDIS_BROADCAST_CHANNEL = "OCPP:BROADCAST";

enum class BroadcastMessageType { car_connected, car_disconnected };
std::string_view to_text(BroadcastMessageType type);

struct BroadcastMessage {
  BroadcastMessageType type;
  toolbox::Json data;  // keys depend on the type
};

// Publishes announcements on "OCPP:BROADCAST" of the persistent server as
// {"type": ..., "data": {...}}. Nothing is stored: only listeners subscribed at that moment get
// them.
class BroadcastHandler : public toolbox::Singleton<BroadcastHandler> {
 public:
  // The persistent server's socket, before the first instance; the station's by default.
  static void configure(std::string redis_persistent_sock);
  static const std::string& persistent_sock() { return _persistent_sock; }

  // Redis errors reach the caller.
  void broadcast_message(const BroadcastMessage& message);

 private:
  friend class toolbox::Singleton<BroadcastHandler>;
  BroadcastHandler();

  inline static std::string _persistent_sock{redis_utils::UnixSocketPath::persistent_sock};
  redis_utils::RedisInterface _ri;
};

}  // namespace dcf::ocpp16
