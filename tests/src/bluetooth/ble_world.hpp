#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.hpp"

#include "src/bluetooth/blehandler.hpp"
#include "tests/external_pty/world.hpp"

namespace dcf::morlan::bluetooth::testing {

// The dispatcher on the external property interface's test world (the Redis pair, a station of
// two connectors, the real store, the reboot scheduler), with the live-record reads and the OCPP
// key store on the same servers. Made once per test process; reset() empties the servers and gives
// the connectors the device ids "DC0001" and "DC0002".
struct BleWorld {
  static BleWorld& get();
  void reset();
  // Stores the connector's device id as this very text.
  void set_device_id(int conn_id, const std::string& text);
  // What the app would read of a request: the reply's text, or "error: <message>" for a failure.
  std::string request(const std::string& name, const std::string& device_id,
                      const std::string& data = "");
  // "returned" once a set returns, or "error: <message>" for a failure.
  std::string set(const std::string& pty, const std::string& device_id, const std::string& data);
  // The key of the connector's live charge record.
  static std::string live_record_key(int conn_id);

  dcf::config::testing::World& world;
  BLEMethodHandler& dispatcher;

 private:
  BleWorld();
};

// Every line written on every logger that exists when this is made, while it lives.
class EveryLogLine {
 public:
  EveryLogLine();
  ~EveryLogLine();
  EveryLogLine(const EveryLogLine&) = delete;
  EveryLogLine& operator=(const EveryLogLine&) = delete;

  std::vector<std::string> lines() const;

 private:
  struct Sink : dcf::log::Handler {
    void handle(const dcf::log::LogRecord& record) noexcept override;
    mutable std::mutex mutex;  // guards lines
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> _sink = std::make_shared<Sink>();
  std::vector<dcf::log::Logger*> _fitted;
};

}  // namespace dcf::morlan::bluetooth::testing
