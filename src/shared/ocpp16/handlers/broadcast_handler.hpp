#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ocpp16/ocpp_constants.hpp"
#include "ocpp16/text_enums.hpp"
#include "redis_utils/listener_thread.hpp"
#include "redis_utils/redis_interface.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::ocpp16 {

// The kinds of car announcement; each member's name is its text. A listener ignores the kinds
// that are not its own.
enum class BroadcastMessageType : std::uint8_t {
  car_connected,     // data: "conn_id" (from 0), "evcc_id"
  car_disconnected,  // data: "conn_id"
  charge_ended,      // data: "conn_id", "end" (when the energy ended, UTC, TIME_FORMAT)
};

}  // namespace dcf::ocpp16

template <>
struct dcf::ocpp::v16::TextEnumInfo<dcf::ocpp16::BroadcastMessageType> {
  using T = dcf::ocpp16::BroadcastMessageType;
  static constexpr std::string_view NAME = "BroadcastMessageType";
  static constexpr std::array<TextMember<T>, 3> MEMBERS{{
      {T::car_connected, "car_connected", "car_connected"},
      {T::car_disconnected, "car_disconnected", "car_disconnected"},
      {T::charge_ended, "charge_ended", "charge_ended"},
  }};
  static constexpr std::array<NamedMember<T>, 3> NAMES{{
      {"car_connected", T::car_connected},
      {"car_disconnected", T::car_disconnected},
      {"charge_ended", T::charge_ended},
  }};
};

namespace dcf::ocpp16 {

// The member's text.
std::string_view to_text(BroadcastMessageType type);

struct BroadcastMessage {
  BroadcastMessageType type;
  toolbox::Json data;  // keys depend on the type

  // {"type": <text>, "data": {...}}, as it goes on the channel.
  toolbox::Json to_json() const;
};

// Carries car announcements from the charging processes to the OCPP client over
// "OCPP:BROADCAST" of the persistent server. Nothing is stored: only listeners subscribed at the
// moment of a publish get it. One per process; a forked child inherits its parent's and
// publishes over connections of its own.
class BroadcastHandler : public toolbox::Singleton<BroadcastHandler> {
 public:
  // The persistent server's socket, before the first instance; the station's by default.
  static void configure(std::string redis_persistent_sock);
  static const std::string& persistent_sock() { return _persistent_sock; }

  // Publishes the message's JSON text. Redis errors reach the caller.
  void broadcast_message(const BroadcastMessage& message);

  // A listener of `channel` on the persistent server, returned not yet started: `callback` gets
  // every message decoded (JSON first, else the text itself). A failing callback is logged and
  // the next message still comes; a lost connection is opened again (what was published
  // meanwhile is gone). Stop and join it before this handler goes.
  redis_utils::ListenerThread subscribe_in_thread(std::string_view channel,
                                                  redis_utils::RedisInterface::Callback callback,
                                                  std::function<void()> resubscribed = {}) const;

 private:
  friend class toolbox::Singleton<BroadcastHandler>;
  BroadcastHandler();

  inline static std::string _persistent_sock{REDIS_PERSISTENT_SOCK};
  redis_utils::RedisInterface _ri;
};

}  // namespace dcf::ocpp16
