#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cloudiot/device_client/errors.hpp"
#include "cloudiot/device_client/messages.hpp"
#include "toolbox/json.hpp"

namespace dcf::cloudiot::device_client {

// The options of a device client, as the connection handler gives them.
struct ClientOptions {
  bool websockets = true;        // MQTT over WebSockets (port 443), else plain MQTT/TLS (8883)
  int keep_alive = 60;           // seconds
  bool auto_connect = false;     // never connected implicitly (true is refused)
  bool connection_retry = true;  // a lost connection is made again by the client itself
  int connection_retry_interval = 15;  // seconds between those attempts
  int sastoken_ttl = 90000;            // seconds an access token lives
};

// How long the client waits for the hub.
struct ClientDeadlines {
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  // A message's acknowledgement, a twin patch's answer, a disconnect.
  std::chrono::milliseconds operation = std::chrono::seconds(30);
};

// One device's connection to the IoT hub: MQTT 3.1.1 over WebSockets and TLS, client id the
// device id, a fresh access token at every connect. The operations are awaited on one event loop:
// the loop of the first connect, which every later call must use too. The library's callbacks
// only hand their results to that loop, and no call blocks it.
//
// Made anywhere (nothing of the MQTT library exists until the first connect); used and destroyed
// only in the process and on the loop that connected it. Neither the key nor a token ever reaches
// a log line or an error text.
class IoTHubDeviceClient {
 public:
  using MethodHandler = std::function<boost::asio::awaitable<void>(MethodRequest)>;
  // Told, on the loop, of every change of connected(): true once up, false once down.
  using ConnectionHook = std::function<void(bool connected)>;

  // Parses "HostName=...;DeviceId=...;SharedAccessKey=..." (dcf::ValueError when it cannot; the
  // key is never quoted). Empty fields are allowed: such a client fails every connect at once.
  static std::unique_ptr<IoTHubDeviceClient> create_from_connection_string(
      std::string_view connection_string, const ClientOptions& options = {},
      const ClientDeadlines& deadlines = {});
  ~IoTHubDeviceClient();
  IoTHubDeviceClient(const IoTHubDeviceClient&) = delete;
  IoTHubDeviceClient& operator=(const IoTHubDeviceClient&) = delete;

  const std::string& device_id() const;
  // True while the connection is up (and subscribed); safe to read from any thread.
  bool connected() const;

  // Connects and subscribes to direct methods and twin answers. ConnectTimeoutError when it did
  // not complete within the connect deadline; dcf::ConnectionError for a refusal, a TLS failure or
  // a client without settings (then without any traffic); dcf::RuntimeError on another loop.
  boost::asio::awaitable<void> connect();
  // Ends the connection (and the client's own reconnecting); nothing when not connected.
  boost::asio::awaitable<void> disconnect();

  // The handler of direct-method requests, called on the loop for each request; replaceable at
  // any time (the handler in the slot when a request arrives takes it).
  void set_on_method_request_received(MethodHandler handler);
  // The hook of connection changes (the client's own reconnections included); set before the
  // first connect.
  void set_on_connection_changed(ConnectionHook hook);

  // QoS 1 on "devices/<id>/messages/events/" with "$.mid" and the custom properties; completes on
  // the hub's acknowledgement. dcf::ConnectionError when not connected, refused or lost on the
  // way; dcf::TimeoutError when no acknowledgement came within the operation deadline.
  boost::asio::awaitable<void> send_message(Message message);
  // Completes on a 2xx answer; TwinPatchError with any other status; dcf::TimeoutError without an
  // answer; dcf::ConnectionError when not connected or lost.
  boost::asio::awaitable<void> patch_twin_reported_properties(toolbox::Json patch);
  boost::asio::awaitable<void> send_method_response(MethodResponse response);

  struct Core;

 private:
  explicit IoTHubDeviceClient(std::shared_ptr<Core> core);
  std::shared_ptr<Core> _core;
};

}  // namespace dcf::cloudiot::device_client
