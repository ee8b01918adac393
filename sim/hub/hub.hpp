#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/hub/device_hub.hpp"
#include "toolbox/json.hpp"

namespace dcf::sim::hub {

// How the simulator is started.
struct HubSetup {
  std::string folder;  // endpoints.json, the control socket and one folder per broker
  std::vector<std::pair<std::string, std::string>> devices;  // device id and base64 key
  std::string hub_host = "localhost";
  std::string cert_file;
  std::string key_file;
  std::string ca_file;  // handed to the devices in endpoints.json
  std::string plugin_file;
  std::string broker_program;  // the broker to run, of the plugin's architecture
};

// The answer to one control command: a refusal carries its reason.
struct Answer {
  bool ok;
  std::string text;
};

// The IoT hub of a set of devices: one broker each, what the devices sent, their twins and the
// direct methods called on them, driven by control commands. Lives on one loop thread.
class Hub {
 public:
  Hub(boost::asio::io_context& io, HubSetup setup);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Starts every broker and the simulator's client on it, and waits until each is linked;
  // then writes endpoints.json. Throws std::runtime_error when a broker does not come up.
  boost::asio::awaitable<void> start();
  void stop();
  // A child process ended: tells its broker.
  void reaped(pid_t pid);

  // One control command, as its words.
  boost::asio::awaitable<Answer> execute(std::vector<std::string> words);

  const std::string& folder() const { return _setup.folder; }

 private:
  struct Waiter {
    explicit Waiter(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
    std::function<bool()> done;
  };

  DeviceHub* device(const std::string& id);
  // Waits until the simulator's own client serves the device's broker; false after the patience.
  boost::asio::awaitable<bool> linked(DeviceHub& d);
  void record(const std::string& device, const std::string& topic, const std::string& body);
  std::vector<toolbox::Json> messages_of(const std::string& device) const;
  std::vector<toolbox::Json> connects_of(const std::string& device) const;
  void write_endpoints() const;
  Answer fault(DeviceHub& d, const std::vector<std::string>& words);
  boost::asio::awaitable<Answer> wait_messages(const std::vector<std::string>& words);
  boost::asio::awaitable<Answer> call(const std::vector<std::string>& words);

  boost::asio::io_context& _io;
  HubSetup _setup;
  std::vector<std::unique_ptr<DeviceHub>> _devices;
  std::vector<toolbox::Json> _messages;
  std::list<std::shared_ptr<Waiter>> _waiters;
};

}  // namespace dcf::sim::hub
