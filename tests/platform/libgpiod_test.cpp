// The libgpiod backend against the kernel's simulated GPIO chip (gpio-sim), where the machine
// offers it; skipped elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/gpio/libgpiod_line.hpp"
#include "tests/fixtures/files.hpp"
#include "toolbox/errors.hpp"

namespace dcf::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path GPIO_SIM = "/sys/kernel/config/gpio-sim";

bool put(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

std::string get(const fs::path& file) {
  std::string text = dcf::testing::read_file(file);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// One live gpio-sim chip of 32 lines, removed again at the end.
class GpioSimChip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(GPIO_SIM)) {
      (void)std::system("modprobe gpio-sim >/dev/null 2>&1");
    }
    if (!fs::exists(GPIO_SIM)) {
      GTEST_SKIP() << "the kernel offers no gpio-sim here";
    }
    _device = GPIO_SIM / ("dcf-test-" + std::to_string(::getpid()));
    fs::create_directories(_device / "bank0");
    ASSERT_TRUE(put(_device / "bank0" / "num_lines", "32"));
    ASSERT_TRUE(put(_device / "live", "1"));
    _chip_name = get(_device / "bank0" / "chip_name");
    _lines = fs::path("/sys/devices/platform") / get(_device / "dev_name") / _chip_name;
  }
  void TearDown() override {
    if (!_device.empty()) {
      put(_device / "live", "0");
      std::error_code ignored;
      fs::remove(_device / "bank0", ignored);
      fs::remove(_device, ignored);
    }
  }
  fs::path line_file(int line, const char* name) const {
    return _lines / ("sim_gpio" + std::to_string(line)) / name;
  }

  fs::path _device;
  std::string _chip_name;
  fs::path _lines;
};

TEST_F(GpioSimChip, OutputsInputsEdgesAndLevelWaits) {
  auto chip = std::make_shared<GpioChip>(_chip_name);
  auto reset = LibgpiodLine::output(chip, 2, true);
  EXPECT_EQ(get(line_file(2, "value")), "1");
  reset->write(false);
  EXPECT_EQ(get(line_file(2, "value")), "0");

  auto ready = LibgpiodLine::input(chip, 26, GpioPull::up);
  EXPECT_TRUE(ready->read());
  EXPECT_FALSE(ready->wait_falling_edge(10ms));
  ASSERT_TRUE(put(line_file(26, "pull"), "pull-down"));
  EXPECT_TRUE(ready->wait_falling_edge(10s));
  EXPECT_FALSE(ready->read());

  // Level waits sleep on the edges; a rising edge is no falling one.
  GpioWaker waker;
  EXPECT_EQ(ready->wait_for_level(true, 10ms, waker), LevelWait::timed_out);
  ASSERT_TRUE(put(line_file(26, "pull"), "pull-up"));
  EXPECT_EQ(ready->wait_for_level(true, 10s, waker), LevelWait::reached);
  EXPECT_FALSE(ready->wait_falling_edge(10ms));
  waker.wake();
  EXPECT_EQ(ready->wait_for_level(false, 10s, waker), LevelWait::woken);

  EXPECT_THROW(LibgpiodLine::input(chip, 2, GpioPull::none), dcf::OSError);  // in use
  reset->release();
  EXPECT_THROW(reset->write(true), dcf::OSError);
  EXPECT_THROW(LibgpiodLine::output(chip, 99, true), dcf::OSError);
}

}  // namespace
}  // namespace dcf::platform
