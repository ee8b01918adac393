// The device simulator run as threads of the test process, with a model that uses every part of
// the model interface.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/gpio/gpio_line.hpp"
#include "platform/sim/sim_control.hpp"
#include "platform/spi/spi_device.hpp"
#include "sim/devices/loopback_model.hpp"
#include "sim/devices/simulator.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/errors.hpp"

namespace dcf::sim {
namespace {

using namespace std::chrono_literals;

// Answers each transfer with the count of transfers so far; mirrors its input line 20 onto its
// output line 21 after a delay; its knob "level" drives line 21 directly.
class EchoLineModel final : public DeviceModel {
 public:
  std::string_view name() const override { return "echoline"; }
  std::vector<SpiAddress> spi_devices() const override { return {{2, 0}}; }
  std::vector<ClaimedLine> gpio_lines() const override { return {{20, true}, {21, true}}; }
  void spi_transfer(SpiAddress, SpiKind, std::span<const std::uint8_t>,
                    std::span<std::uint8_t> in) override {
    ++_transfers;
    if (!in.empty()) {
      in[0] = _transfers;
    }
  }
  void line_driven(int line, bool level) override {
    if (line == 20) {
      _host->after(5ms, [this, level] { _host->set_line(21, level); });
    }
  }
  std::string command(const std::vector<std::string>& args) override {
    if (args.size() == 2 && args[0] == "level") {
      _host->set_line(21, parse_knob_integer("level", args[1]) != 0);
      return "OK";
    }
    return DeviceModel::command(args);
  }

 private:
  std::uint8_t _transfers = 0;
};

class InThreadSimulator : public ::testing::Test {
 protected:
  static std::vector<std::unique_ptr<DeviceModel>> models() {
    std::vector<std::unique_ptr<DeviceModel>> m;
    m.push_back(std::make_unique<EchoLineModel>());
    m.push_back(std::make_unique<LoopbackModel>());
    return m;
  }
  dcf::testing::TempDir dir{"dcf-devsim"};
  DeviceSimulator sim{dir.path().string(), models()};
  dcf::testing::ScopedSimDir env{dir.path().string()};
  void SetUp() override { sim.start(); }
};

TEST_F(InThreadSimulator, ModelsServeTheirDevicesAndLines) {
  auto spi = platform::open_spi_device(2, 0);
  EXPECT_EQ(spi->read(1), std::vector<std::uint8_t>{1});
  EXPECT_EQ(spi->transfer(std::vector<std::uint8_t>{9, 9}), (std::vector<std::uint8_t>{2, 0}));

  auto drive = platform::request_output(20, true);
  auto watch = platform::request_input(21, platform::GpioPull::none);
  EXPECT_TRUE(watch->read());
  drive->write(false);
  EXPECT_TRUE(watch->wait_falling_edge(10s));  // the model's timer followed line 20
  EXPECT_FALSE(watch->read());
  EXPECT_EQ(sim.control({"model", "echoline", "level", "1"}), "OK");
  EXPECT_TRUE(watch->read());
}

TEST_F(InThreadSimulator, ControlCommandsAndTheirRefusals) {
  const std::string d = dir.path().string();
  EXPECT_EQ(platform::sim::control(d, {"models"}), "echoline\nloopback\n");
  EXPECT_EQ(platform::sim::control(d, {"read", "21"}), "1");
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"frobnicate"},
                                             {"read", "600"},
                                             {"drive", "3", "2"},
                                             {"model", "nosuch", "x"},
                                             {"model", "echoline", "unknown"},
                                             {"model", "echoline", "level", "high"},
                                             {"trace", "sideways"}}) {
    EXPECT_THROW(platform::sim::control(d, bad), std::runtime_error) << bad[0];
  }
  EXPECT_EQ(sim.control({"trace", "on"}), d + "/trace.log");
  EXPECT_EQ(sim.control({"trace", "off"}), "OK");
}

// The simulated board lists its CPU's sensor and clock in the folder's sys tree while it serves.
TEST_F(InThreadSimulator, TheBoardsCpuSensorFollowsItsKnobAndLeavesWithTheSimulator) {
  const auto sensor = dir.path() / "sys" / "class" / "hwmon" / "hwmon0";
  EXPECT_EQ(dcf::testing::read_file(sensor / "name"), "cpu_thermal\n");
  EXPECT_EQ(dcf::testing::read_file(sensor / "temp1_input"), "45000\n");
  EXPECT_EQ(sim.control({"cpu_temp", "91.5"}), "OK");
  EXPECT_EQ(dcf::testing::read_file(sensor / "temp1_input"), "91500\n");
  EXPECT_EQ(sim.control({"cpu_temp", "unreadable"}), "OK");
  EXPECT_FALSE(std::filesystem::exists(sensor / "temp1_input"));
  for (const char* bad : {"hot", "nan", ""}) {
    EXPECT_THROW(sim.control({"cpu_temp", bad}), std::invalid_argument) << bad;
  }
  sim.stop();
  EXPECT_FALSE(std::filesystem::exists(sensor));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sys" / "devices" / "system" / "cpu"));
}

TEST(DeviceSimulatorSetUp, RefusesConflictsAndAnotherLiveSimulator) {
  dcf::testing::TempDir dir("dcf-devsim");
  std::vector<std::unique_ptr<DeviceModel>> two;
  two.push_back(std::make_unique<LoopbackModel>());
  two.push_back(std::make_unique<LoopbackModel>());
  EXPECT_THROW(DeviceSimulator(dir.path().string(), std::move(two)), std::invalid_argument);

  DeviceSimulator first(dir.path().string(), {});
  first.start();
  DeviceSimulator second(dir.path().string(), {});
  EXPECT_THROW(second.start(), std::runtime_error);
  first.stop();
  EXPECT_FALSE(std::filesystem::exists(dir / "devices.sock"));
  second.start();  // a socket left behind is taken over
  EXPECT_EQ(second.control({"ping"}), "pong");
}

TEST(ModelRegistry, MakesModelsFromTheirSpecifications) {
  ModelRegistry registry;
  registry.add("loopback",
               [](const ModelOptions& o) { return std::make_unique<LoopbackModel>(o); });
  EXPECT_EQ(registry.make("loopback:devices=1.0+1.1")->spi_devices(),
            (std::vector<SpiAddress>{{1, 0}, {1, 1}}));
  EXPECT_THROW(registry.make("nosuch"), std::invalid_argument);
  EXPECT_THROW(registry.make("loopback:devices"), std::invalid_argument);
  EXPECT_THROW(registry.make("loopback:devices=x"), std::invalid_argument);
}

}  // namespace
}  // namespace dcf::sim
