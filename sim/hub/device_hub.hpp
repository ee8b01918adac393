#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sim/hub/broker.hpp"
#include "sim/hub/control_link.hpp"
#include "toolbox/json.hpp"

namespace dcf::sim::hub {

// A direct method's answer as the device gave it.
struct MethodAnswer {
  int status;
  std::string payload;
};

// The twin faults of a device, each for the next so many patches.
struct TwinFaults {
  int refuse_count = 0;
  int refuse_status = 0;
  int silent_count = 0;
};

// The hub's side of one device: its broker, the simulator's client on it, the device's reported
// properties, the direct methods in flight and the fault switches. Lives on one loop thread.
class DeviceHub {
 public:
  // `record` gets every device-to-cloud message: the topic and the body.
  using Recorder = std::function<void(const std::string& device, const std::string& topic,
                                      const std::string& body)>;

  DeviceHub(boost::asio::io_context& io, BrokerSetup setup, Recorder record);
  DeviceHub(const DeviceHub&) = delete;
  DeviceHub& operator=(const DeviceHub&) = delete;

  const std::string& id() const { return _broker.setup().device_id; }
  Broker& broker() { return _broker; }
  const Broker& broker() const { return _broker; }
  bool linked() const { return _link && _link->linked(); }

  // Starts the broker and the simulator's client on it.
  void start();
  void stop();
  // Stops the broker and starts it again on the same ports.
  void restart();

  // Calls a direct method and waits for the device's answer; nothing when it did not answer in
  // time, or could not be asked (no link).
  boost::asio::awaitable<std::optional<MethodAnswer>> call(std::string name, std::string payload,
                                                           std::chrono::milliseconds timeout);

  // The reported document and its version.
  const toolbox::Json& reported() const { return _reported; }
  std::int64_t version() const { return _version; }

  TwinFaults& twin_faults() { return _twin_faults; }
  bool refusing() const { return _refuse; }
  // Publishes to the device as it stands; false without a link.
  bool send(const std::string& topic, const std::string& payload) {
    return _link && _link->linked() && _link->publish(topic, payload);
  }
  // Fault switches that the broker's plugin applies.
  void refuse_connections(bool on);
  void drop_connection();

 private:
  struct PendingCall {
    explicit PendingCall(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
    std::optional<MethodAnswer> answer;
  };

  void on_message(const std::string& topic, const std::string& payload);
  void on_linked();
  void patch_twin(const std::string& rid, const std::string& body);
  void send_control(const std::string& command);

  boost::asio::io_context& _io;
  Broker _broker;
  Recorder _record;
  std::unique_ptr<ControlLink> _link;
  toolbox::Json _reported = toolbox::Json::object();
  std::int64_t _version = 1;
  TwinFaults _twin_faults;
  bool _refuse = false;
  std::uint64_t _next_rid = 1;
  std::map<std::string, std::shared_ptr<PendingCall>> _calls;
};

}  // namespace dcf::sim::hub
