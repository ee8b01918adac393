// The bootloader frames: building them from HEX records, one exchange, the echo check and the
// validation pass, against a simulated device that echoes what it was sent.
#include <gtest/gtest.h>

#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "platform/spi/spi_device.hpp"
#include "sim/devices/simulator.hpp"
#include "stm32/programmer.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/shared_arena.hpp"

namespace dcf::stm32 {
namespace {

using Frames = std::vector<DataFrame>;

TEST(DataFrames, RecordsAndTheirFrames) {
  struct Case {
    std::string hex;
    Frames frames;
  };
  const std::vector<Case> cases = {
      {":020000040800F2", {{58, 2, 0, 0, 4, 8, 0, 242}}},
      {":00000001FF", {{58, 0, 0, 0, 1, 255}}},
      {":020000040800f2", {{58, 2, 0, 0, 4, 8, 0, 242}}},
      {":ABC", {{58, 171, 12}}},
      {"X0102", {{88, 1, 2}}},
      {":00000001FF\r\n\r\n  :ABC\n", {{58, 0, 0, 0, 1, 255}, {58, 171, 12}}},
      {"", {}},
      {" \n\t", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_data_frame_list(c.hex), c.frames) << c.hex;
  }
  for (const char* bad : {":0G", ":020000040800F2\n:12-4", ":1\x80"}) {
    EXPECT_THROW(build_data_frame_list(bad), dcf::ValueError) << bad;
  }
}

// Echoes the last written bytes; the next `bad` echoes have their last byte changed.
class FlakyEcho final : public sim::DeviceModel {
 public:
  std::string_view name() const override { return "echo"; }
  std::vector<sim::SpiAddress> spi_devices() const override { return {{0, 0}}; }
  void spi_transfer(sim::SpiAddress, sim::SpiKind kind, std::span<const std::uint8_t> out,
                    std::span<std::uint8_t> in) override {
    if (kind == sim::SpiKind::write) {
      _last.assign(out.begin(), out.end());
      ++writes;
      return;
    }
    std::copy_n(_last.begin(), std::min(_last.size(), in.size()), in.begin());
    if (bad > 0 && !in.empty()) {
      --bad;
      in.back() ^= 0x01;
    }
  }
  std::string command(const std::vector<std::string>& args) override {
    if (args.size() == 2 && args[0] == "bad") {
      bad = static_cast<int>(sim::parse_knob_integer("bad", args[1]));
      return "OK";
    }
    if (args.size() == 1 && args[0] == "writes") {
      return std::to_string(writes);
    }
    return DeviceModel::command(args);
  }
  int bad = 0;
  int writes = 0;

 private:
  std::vector<std::uint8_t> _last;
};

// Checks at every pause that the bus lock is free, as the exchange must leave it.
class LockCheckingClock final : public platform::Clock {
 public:
  explicit LockCheckingClock(toolbox::IpcMutex& lock) : _lock(lock) {}
  std::chrono::system_clock::time_point system_now() override { return _inner.system_now(); }
  std::chrono::steady_clock::time_point steady_now() override { return _inner.steady_now(); }
  void sleep_for(std::chrono::nanoseconds span) override {
    EXPECT_TRUE(_lock.try_lock()) << "the bus lock is held during a pause";
    _lock.unlock();
    ++pauses;
    _inner.sleep_for(span);
  }
  int pauses = 0;

 private:
  toolbox::IpcMutex& _lock;
  platform::ManualClock _inner;
};

class Exchange : public ::testing::Test {
 protected:
  static std::vector<std::unique_ptr<sim::DeviceModel>> models() {
    std::vector<std::unique_ptr<sim::DeviceModel>> m;
    m.push_back(std::make_unique<FlakyEcho>());
    return m;
  }
  void SetUp() override {
    simulator.start();
    spi = platform::open_spi_device(0, 0);
    programmer = std::make_unique<Stm32Programmer>(Stm32Programmer::Options{
        .logger = logger,
        .bus_lock = bus_lock,
        .stm_spi = *spi,
        .stm_hex_version = "1.5",
        .stm_hex = ":020000040800F2\n:00000001FF",
        .get_version_func = [] { return std::optional<std::string>("1.5"); },
        .reset_stm_func = [] {},
        .sleep_delete_flash = 0,
        .bootloader_wakeup_delay = 0,
        .boot_delay = 0});
  }
  int writes() { return std::stoi(simulator.control({"model", "echo", "writes"})); }

  testing::TempDir dir{"dcf-frames"};
  sim::DeviceSimulator simulator{dir.path().string(), models()};
  testing::ScopedSimDir env{dir.path().string()};
  log::Logger& logger = log::LogHandler::instance().get_logger("SpiStm32");
  toolbox::IpcMutex& bus_lock = toolbox::SharedArena::instance().new_mutex();
  LockCheckingClock clock{bus_lock};
  platform::ScopedClock scoped{clock};
  std::unique_ptr<platform::SpiDevice> spi;
  std::unique_ptr<Stm32Programmer> programmer;
};

TEST_F(Exchange, EchoChecksWithAtMostFiveExchanges) {
  const DataFrame frame = {58, 2, 0, 0, 4, 8, 0, 242};
  struct Case {
    int bad;
    int warnings;
    bool fails;
  };
  for (const Case& c : std::vector<Case>{{0, 0, false}, {4, 4, false}, {5, 5, true}}) {
    SCOPED_TRACE(c.bad);
    testing::LogCapture log("SpiStm32");
    simulator.control({"model", "echo", "bad", std::to_string(c.bad)});
    const int before = writes();
    if (c.fails) {
      try {
        programmer->_send_data_frame(frame);
        FAIL();
      } catch (const dcf::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error sending data frame. Max attempts(5) exceeded");
      }
    } else {
      programmer->_send_data_frame(frame);
    }
    EXPECT_EQ(writes() - before, std::min(c.bad + 1, 5));
    EXPECT_EQ(log.lines().size(), static_cast<std::size_t>(c.warnings));
    if (c.warnings > 0) {
      EXPECT_EQ(log.lines()[0].message,
                "Error sending data. Sent [58, 2, 0, 0, 4, 8, 0, 242], received: [58, 2, 0, 0, "
                "4, 8, 0, 243]");
    }
  }
  EXPECT_GT(clock.pauses, 0);
}

TEST_F(Exchange, ValidationSendsEveryFrameMarkedAndStopsOnRequest) {
  testing::LogCapture log("SpiStm32");
  const Frames frames = build_data_frame_list(":020000040800F2\n:00000001FF");
  programmer->_validate(frames);
  EXPECT_TRUE(log.contains(log::DEBUG, "Validating frame(1/2): [59, 2, 0, 0, 4, 8, 0, 242]"));
  EXPECT_TRUE(log.contains(log::DEBUG, "Validating frame(2/2): [59, 0, 0, 0, 1, 255]"));
  programmer->_validate({});

  log.clear();
  simulator.control({"model", "echo", "bad", "5"});
  EXPECT_THROW(programmer->_validate(frames), dcf::RuntimeError);
  EXPECT_TRUE(log.contains(log::ERROR, "Frame validation error"));
  EXPECT_FALSE(log.contains(log::DEBUG, "Validating frame(2/2): [59, 0, 0, 0, 1, 255]"));

  const int before = writes();
  programmer->stop();
  programmer->stop();
  EXPECT_THROW(programmer->_validate(frames), StopProgrammingException);
  EXPECT_EQ(writes(), before);
  static_assert(!std::is_base_of_v<dcf::RuntimeError, StopProgrammingException>);
}

}  // namespace
}  // namespace dcf::stm32
