#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/comm_module/comm_module_model.hpp"
#include "sim/devices/simulator.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dcf::evse::framing::testing {

// (Header only: the driver tests use it too.)
// The device simulator in this process, serving one module model, with its trace on; the
// program's device seams point at it while the fixture lives.
class LinkFixture {
 public:
  explicit LinkFixture(
      std::unique_ptr<sim::CommModuleModel> model = std::make_unique<sim::CommModuleModel>());
  ~LinkFixture();

  sim::CommModuleModel& module() { return *_module; }
  sim::DeviceSimulator& simulator() { return *_simulator; }
  std::string control(std::vector<std::string> args);
  // The trace lines so far.
  std::vector<std::string> trace() const;
  // The SPI transfers of the trace, as (out, in) hex texts, and the alt_cs writes between them.
  struct Transfer {
    std::string out;
    std::string in;
  };
  std::vector<Transfer> transfers() const;

 private:
  dcf::testing::TempDir _dir;
  sim::CommModuleModel* _module;
  std::unique_ptr<sim::DeviceSimulator> _simulator;
  std::unique_ptr<dcf::testing::ScopedSimDir> _sim_dir;
};

inline LinkFixture::LinkFixture(std::unique_ptr<sim::CommModuleModel> model)
    : _module(model.get()) {
  std::vector<std::unique_ptr<sim::DeviceModel>> models;
  models.push_back(std::move(model));
  _simulator = std::make_unique<sim::DeviceSimulator>(_dir.path().string(), std::move(models));
  _simulator->start();
  _simulator->trace().start((_dir.path() / "trace.log").string());
  _sim_dir = std::make_unique<dcf::testing::ScopedSimDir>(_dir.path().string());
}

inline LinkFixture::~LinkFixture() {
  _sim_dir.reset();
  _simulator->stop();
}

inline std::string LinkFixture::control(std::vector<std::string> args) {
  args.insert(args.begin(), {"model", "comm_module"});
  return _simulator->control(args);
}

inline std::vector<std::string> LinkFixture::trace() const {
  std::vector<std::string> lines;
  std::istringstream in(dcf::testing::read_file(_dir.path() / "trace.log"));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

inline std::vector<LinkFixture::Transfer> LinkFixture::transfers() const {
  std::vector<Transfer> found;
  for (const std::string& line : trace()) {
    std::istringstream words(line);
    std::string stamp, device, event, out, in;
    words >> stamp >> device >> event >> out >> in;
    if (event == "xfer") {
      found.push_back({out, in});
    }
  }
  return found;
}

}  // namespace dcf::evse::framing::testing
