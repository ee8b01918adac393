#pragma once

#include <MQTTAsync.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <string_view>

namespace dcf::sim::hub {

// The simulator's own MQTT client on one broker's plain listener. It subscribes to what the hub
// reads of its device, connects again by itself after a loss, and hands every received message
// and every (re)connection to the loop it was made for. Publishing is safe from that loop.
class ControlLink {
 public:
  using OnMessage = std::function<void(std::string topic, std::string payload)>;
  using OnLinked = std::function<void()>;

  ControlLink(boost::asio::io_context& io, int port, std::string client_id, std::string user,
              std::string password, OnMessage on_message, OnLinked on_linked);
  ~ControlLink();
  ControlLink(const ControlLink&) = delete;
  ControlLink& operator=(const ControlLink&) = delete;

  // Starts connecting; once connected and subscribed, `on_linked` runs on the loop. A failed
  // first attempt is tried again every 100 ms until `close`.
  void open();
  void close();
  // Connected and subscribed.
  bool linked() const { return _linked; }
  // The broker was ended: unlinked until connected and subscribed again.
  void mark_lost() { _linked = false; }
  // QoS 0, as the hub sends, not retained; false when the client refused it at once (not
  // connected).
  bool publish(std::string_view topic, std::string_view payload);

 private:
  static int arrived(void* context, char* topic, int topic_len, MQTTAsync_message* message);
  static void connected(void* context, char* cause);
  static void lost(void* context, char* cause);
  static void connect_failed(void* context, MQTTAsync_failureData* data);
  static void subscribed(void* context, MQTTAsync_successData* data);
  void connect();

  boost::asio::io_context& _io;
  MQTTAsync _client = nullptr;
  std::string _user;
  std::string _password;
  OnMessage _on_message;
  OnLinked _on_linked;
  bool _open = false;    // loop thread only
  bool _linked = false;  // loop thread only
};

}  // namespace dcf::sim::hub
