#include "tests/network_mobile/driver_world.hpp"

#include <cstdlib>

#include "log/log_handler.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/config/station_store.hpp"

namespace dcf::network::mobile::testing {
namespace {

config::ConfigHandler& fresh_store() {
  config::ConfigHandler& store = morlan::config::testing::station_store();
  dcf::testing::RedisPair::get().flush_all();
  store.initialize();
  return store;
}

}  // namespace

DriverWorld::DriverWorld() : store(fresh_store()), _sim_dir(sim.simulator().dir()) {
  const char* environment = std::getenv("environment");
  _had_environment = environment != nullptr;
  _environment = environment ? environment : "";
  ::setenv("environment", "emulator", 1);
}

DriverWorld::~DriverWorld() {
  if (_had_environment) {
    ::setenv("environment", _environment.c_str(), 1);
  } else {
    ::unsetenv("environment");
  }
}

void DriverWorld::instant_power() const {
  for (const char* knob : {"min_press_s", "off_press_s", "boot_s", "shutdown_s"}) {
    sim.set(knob, 0);
  }
}

std::vector<std::string> DriverWorld::gpio_writes() const {
  std::vector<std::string> writes;
  for (const std::string& line : sim.simulator().trace_lines()) {
    const std::size_t at = line.find(" gpio");
    if (at != std::string::npos && line.find(" write ", at) != std::string::npos) {
      writes.push_back(line.substr(at + 1));
    }
  }
  return writes;
}

class ResetCount::Counter : public log::Handler {
 public:
  void handle(const log::LogRecord& record) noexcept override {
    if (record.message == "Resetting modem ...") {
      ++count;
    }
  }
  std::atomic<std::size_t> count{0};
};

ResetCount::ResetCount() : _counter(std::make_shared<Counter>()) {
  log::LogHandler::instance().get_logger("A7672E").add_handler(_counter);
}

ResetCount::~ResetCount() {
  log::LogHandler::instance().get_logger("A7672E").remove_handler(_counter.get());
}

std::size_t ResetCount::value() const {
  return _counter->count.load();
}

}  // namespace dcf::network::mobile::testing
