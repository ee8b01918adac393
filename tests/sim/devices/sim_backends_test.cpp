// The simulated SPI and GPIO backends against the device simulator program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <regex>
#include <thread>

#include "platform/gpio/gpio_line.hpp"
#include "platform/spi/spi_device.hpp"
#include "platform/spi/spidev.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "toolbox/errors.hpp"

namespace dcf::platform {
namespace {

using dcf::testing::DeviceSimulator;
using dcf::testing::ScopedSimDir;
using namespace std::chrono_literals;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  }
  return bytes;
}

class SimBackends : public ::testing::Test {
 protected:
  DeviceSimulator sim{{"loopback:devices=0.0+0.1+1.0"}};
  ScopedSimDir env{sim.dir()};
};

TEST_F(SimBackends, TransfersOfEverySizeComeBackWhole) {
  auto spi = open_spi_device(0, 0);
  for (std::size_t n : {0u, 1u, 16u, 4100u, 65539u}) {
    SCOPED_TRACE(n);
    const auto out = pattern(n, static_cast<std::uint8_t>(n));
    EXPECT_EQ(spi->transfer(out), out);
    spi->write(out);
    EXPECT_EQ(spi->read(n), out);
  }
}

TEST_F(SimBackends, ClockAndModeAreKeptPerDevice) {
  auto a = open_spi_device(0, 0);
  auto b = open_spi_device(0, 1);
  a->set_max_speed_hz(1000000);
  b->set_max_speed_hz(12000000);
  a->set_mode(3);
  EXPECT_EQ(a->max_speed_hz(), 1000000u);
  EXPECT_EQ(b->max_speed_hz(), 12000000u);
  EXPECT_THROW(a->set_mode(4), dcf::OSError);
}

TEST_F(SimBackends, AMissingDeviceFailsAsAMissingDeviceFileDoes) {
  std::string simulated;
  try {
    open_spi_device(3, 0);
  } catch (const dcf::OSError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    simulated = e.what();
  }
  EXPECT_EQ(simulated, "SPI device /dev/spidev3.0: cannot open: No such file or directory");
  try {
    Spidev real(3, 0, spidev_system_calls(), 4096);
    FAIL() << "a spidev device 3.0 exists";
  } catch (const dcf::OSError& e) {
    EXPECT_EQ(e.what(), simulated);
  }
}

TEST_F(SimBackends, ThreadsAndForkedProcessesEachGetTheirOwnReplies) {
  auto spi = open_spi_device(0, 0);  // made before the fork, used in the children too
  auto exchange = [&](std::uint8_t seed) {
    for (int i = 0; i < 300; ++i) {
      const auto out = pattern(16 + (i % 40), static_cast<std::uint8_t>(seed + i));
      if (spi->transfer(out) != out) {
        return 1;
      }
    }
    return 0;
  };
  std::vector<pid_t> children;
  for (std::uint8_t seed : {11, 53}) {
    children.push_back(dcf::testing::start_child([&, seed] {
      std::vector<std::thread> threads;
      std::atomic<int> failures{0};
      for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] { failures += exchange(seed + 100 * t); });
      }
      for (auto& t : threads) {
        t.join();
      }
      return failures.load();
    }));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (std::uint8_t seed : {3, 77, 151}) {
    threads.emplace_back([&, seed] { failures += exchange(seed); });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  for (pid_t child : children) {
    EXPECT_EQ(dcf::testing::wait_child(child), 0);
  }
}

TEST_F(SimBackends, ALineDrivenInOneProcessReadsTheSameInAnother) {
  auto out = request_output(5, true);
  auto in = request_input(6, GpioPull::up);
  auto floating = request_input(7, GpioPull::none);
  EXPECT_TRUE(out->read());
  EXPECT_TRUE(in->read());
  EXPECT_FALSE(floating->read());
  EXPECT_EQ(dcf::testing::run_in_child([&] {
              out->write(false);
              return out->read() ? 1 : 0;
            }),
            0);
  EXPECT_FALSE(out->read());
  EXPECT_EQ(sim.control({"read", "5"}), "0");
  sim.control({"drive", "6", "0"});
  EXPECT_EQ(dcf::testing::run_in_child([&] { return in->read() ? 1 : 0; }), 0);
  sim.control({"undrive", "6"});
  EXPECT_TRUE(in->read());
  EXPECT_THROW(in->write(true), dcf::OSError);  // an input is not driven
}

TEST_F(SimBackends, FallingEdgesAreCountedOnceEach) {
  auto irq = request_input(24, GpioPull::up);
  EXPECT_FALSE(irq->wait_falling_edge(20ms));
  sim.control({"drive", "24", "0"});
  sim.control({"drive", "24", "1"});
  sim.control({"drive", "24", "0"});
  EXPECT_TRUE(irq->wait_falling_edge(0ms));
  EXPECT_TRUE(irq->wait_falling_edge(0ms));
  EXPECT_FALSE(irq->wait_falling_edge(0ms));
  sim.control({"undrive", "24"});
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    sim.control({"drive", "24", "0"});
  });
  EXPECT_TRUE(irq->wait_falling_edge(10s));
  later.join();
  irq->release();
  EXPECT_THROW(irq->read(), dcf::OSError);
}

TEST_F(SimBackends, LevelWaitsEndOnTheChangeAWakeOrTheTimeOut) {
  auto line = request_input(25, GpioPull::none);
  GpioWaker waker;
  // Runs `action` a moment after the wait that follows has begun.
  const auto soon = [](std::function<void()> action) {
    return std::thread([action = std::move(action)] {
      std::this_thread::sleep_for(30ms);
      action();
    });
  };
  EXPECT_EQ(line->wait_for_level(false, 0ms, waker), LevelWait::reached);
  EXPECT_EQ(line->wait_for_level(true, 30ms, waker), LevelWait::timed_out);
  std::thread later = soon([&] { sim.control({"drive", "25", "1"}); });
  EXPECT_EQ(line->wait_for_level(true, 10s, waker), LevelWait::reached);
  later.join();
  sim.control({"undrive", "25"});
  const auto start = std::chrono::steady_clock::now();
  later = soon([&] { waker.wake(); });
  EXPECT_EQ(line->wait_for_level(true, 10s, waker), LevelWait::woken);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  later.join();
  // A wake with nobody waiting ends the next wait, once.
  waker.wake();
  EXPECT_EQ(line->wait_for_level(true, 10s, waker), LevelWait::woken);
  EXPECT_EQ(line->wait_for_level(true, 20ms, waker), LevelWait::timed_out);
  // The ended waits left the line's connection in step: the next wait sees the change.
  later = soon([&] { sim.control({"drive", "25", "1"}); });
  EXPECT_EQ(line->wait_for_level(true, 10s, waker), LevelWait::reached);
  later.join();
  // A forked child waits on a connection of its own.
  EXPECT_EQ(dcf::testing::run_in_child([&] {
              GpioWaker own;
              return line->wait_for_level(true, 1s, own) == LevelWait::reached ? 0 : 1;
            }),
            0);
  EXPECT_EQ(line->wait_for_level(false, 20ms, waker), LevelWait::timed_out);
}

TEST_F(SimBackends, AStoppedSimulatorGivesOSErrorAtOnce) {
  auto spi = open_spi_device(0, 0);
  auto line = request_input(9, GpioPull::up);
  sim.stop();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(spi->transfer(pattern(16, 1)), dcf::OSError);
  EXPECT_THROW(line->read(), dcf::OSError);
  EXPECT_THROW(line->wait_falling_edge(1s), dcf::OSError);
  GpioWaker waker;
  EXPECT_THROW(line->wait_for_level(false, 1s, waker), dcf::OSError);
  EXPECT_THROW(open_spi_device(0, 0), dcf::OSError);
  EXPECT_THROW(request_output(5, true), dcf::OSError);
  // Bounded well below the connection's patience: nothing waits for a reply that cannot come.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(SimBackends, TheTraceHasOneLinePerTransferAndLineChange) {
  auto spi = open_spi_device(1, 0);
  spi->set_max_speed_hz(1000000);
  spi->set_mode(0);
  spi->write(std::vector<std::uint8_t>{0x22, 0x2c, 0x82});
  spi->read(2);
  spi->transfer(std::vector<std::uint8_t>{0x00, 0xff});
  spi->write(std::vector<std::uint8_t>{});
  auto reset = request_output(2, true);
  reset->write(false);
  auto ready = request_input(26, GpioPull::up);
  sim.control({"drive", "26", "0"});
  ASSERT_TRUE(dcf::testing::wait_until([&] { return sim.trace_lines().size() >= 11; }));
  const std::vector<std::string> expected = {
      "spi1.0 open",      "spi1.0 speed 1000000",
      "spi1.0 mode 0",    "spi1.0 write 222c82",
      "spi1.0 read 222c", "spi1.0 xfer 00ff 00ff",
      "spi1.0 write -",   "gpio2 request output 1",
      "gpio2 write 0",    "gpio26 request input-pull-up",
      "gpio26 drive 0",
  };
  const auto lines = sim.trace_lines();
  ASSERT_EQ(lines.size(), expected.size());
  const std::regex stamp(R"(^\d+\.\d{6} (.*)$)");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, stamp)) << lines[i];
    EXPECT_EQ(m[1], expected[i]);
  }
}

}  // namespace
}  // namespace dcf::platform
