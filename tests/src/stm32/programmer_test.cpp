// The firmware programming procedure against the board model's bootloader, with every delay
// taken at a hundredth of its length.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/spi/spidev.hpp"
#include "src/stm32/stmhex.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/stm32/link_fixture.hpp"

namespace dcf::morlan::stm32::testing {
namespace {

using dcf::stm32::FirmwareProgrammingError;
using dcf::stm32::StopProgrammingException;
using dcf::testing::LogCapture;

// Real time, but every sleep lasts a hundredth of what was asked; each sleep is counted and
// handed to `on_sleep` first.
class ScaledClock final : public platform::Clock {
 public:
  std::chrono::system_clock::time_point system_now() override { return _real.system_now(); }
  std::chrono::steady_clock::time_point steady_now() override { return _real.steady_now(); }
  void sleep_for(std::chrono::nanoseconds span) override {
    ++sleeps;
    if (on_sleep) {
      on_sleep(sleeps, std::chrono::duration<double>(span).count());
    }
    _real.sleep_for(span / 100);
  }
  int sleeps = 0;
  std::function<void(int, double)> on_sleep;

 private:
  platform::RealClock _real;
};

std::string board_at(const char* version) {
  return std::string("stm32:erase_ms=20,boot_ms=20,version=") + version;
}

// The flash digest that the board model gives for a flash holding exactly the image.
std::string image_digest() {
  std::map<std::uint32_t, std::uint8_t> flash;
  std::uint32_t upper = 0;
  for (const auto& f : dcf::stm32::build_data_frame_list(STM_HEX)) {
    if (f[4] == 4) {
      upper = static_cast<std::uint32_t>(f[5] << 8 | f[6]);
    } else if (f[4] == 0) {
      for (std::size_t i = 0; i < f[1]; ++i) {
        flash[(upper << 16) + static_cast<std::uint32_t>(f[2] << 8 | f[3]) + i] = f[5 + i];
      }
    }
  }
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  for (const auto& [address, byte] : flash) {
    for (std::uint64_t v : {std::uint64_t(address), std::uint64_t(byte)}) {
      digest = (digest ^ v) * 0x100000001b3ULL;
    }
  }
  char text[64];
  std::snprintf(text, sizeof(text), "%zu %016llx", flash.size(),
                static_cast<unsigned long long>(digest));
  return text;
}

std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

class Programming : public LinkTest {
 protected:
  explicit Programming(const char* version = "1.4") : LinkTest({board_at(version)}) {}
  ScaledClock scaled;
  platform::ScopedClock use_scaled{scaled};
};

class ProgrammingUpToDate : public Programming {
 protected:
  ProgrammingUpToDate() : Programming("1.5") {}
};

TEST_F(ProgrammingUpToDate, ABoardAtTheImageVersionIsLeftAlone) {
  LogCapture log("SpiStm32", dcf::log::INFO);
  link->programmer().program_firmware();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"STM is updated already to version 1.5"});
  EXPECT_EQ(count_prefix(trace(), "gpio2 write 0"), 0u);
}

TEST_F(Programming, ABoardAt14IsProgrammedAndValidated) {
  LogCapture log("SpiStm32");
  link->programmer().program_firmware();
  const auto lines = log.messages();
  EXPECT_EQ(count_prefix(lines, "Sending frame("), 4003u);
  EXPECT_EQ(count_prefix(lines, "Validating frame("), 4004u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Sending frame(1/4003), data: [58, 2, 0, 0, 4, 8, 0, 242]"),
            1);
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "Validating frame(4004/4004): [59, 0, 0, 0, 1, 255]"),
      1);
  EXPECT_TRUE(log.contains(dcf::log::DEBUG, "Waiting 10 seconds to delete flash."));
  EXPECT_TRUE(
      log.contains(dcf::log::INFO, "Validation completed. Waiting 10 seconds and continuing ..."));
  EXPECT_TRUE(log.contains(dcf::log::INFO, "STM is updated already to version 1.5"));
  EXPECT_EQ(board({"flash"}), image_digest());
  EXPECT_EQ(count_prefix(trace(), "gpio2 write 0"), 1u);
  EXPECT_EQ(link->get_version(), "1.5");
}

TEST_F(Programming, AFrameFailureEndsTheAttemptAndTheNextOneSucceeds) {
  LogCapture log("SpiStm32", dcf::log::INFO);
  board({"fail_frame", "3", "5"});
  link->programmer().program_firmware();
  EXPECT_TRUE(log.contains(
      dcf::log::ERROR, "Programming error. Error sending data frame. Max attempts(5) exceeded"));
  EXPECT_TRUE(log.contains(dcf::log::INFO, "Programming STM32. Attempt 2 ..."));
  EXPECT_FALSE(log.contains(dcf::log::INFO, "Programming STM32. Attempt 3 ..."));
  EXPECT_EQ(board({"flash"}), image_digest());
}

TEST_F(Programming, GivesUpAfterThreeAttempts) {
  LogCapture log("SpiStm32", dcf::log::INFO);
  board({"fail_frame", "1", "always"});
  try {
    link->programmer().program_firmware();
    FAIL();
  } catch (const FirmwareProgrammingError& e) {
    EXPECT_STREQ(e.what(), "Giving up programming STM32 after 3 attempts. Last version read: None");
  }
  EXPECT_TRUE(log.contains(
      dcf::log::ERROR, "Giving up programming STM32 after 3 attempts. Last version read: None"));
  EXPECT_EQ(count_prefix(trace(), "gpio2 write 0"), 3u);
}

TEST_F(Programming, StopsBeforeAndDuringEachPhase) {
  struct Case {
    const char* what;
    // Given the count of frame pauses so far and the span of this sleep; before the call when null.
    std::function<bool(int pauses, double seconds)> stop_at;
    const char* last_seen;   // a line that must be there
    const char* never_seen;  // a line that must not
  };
  const std::vector<Case> cases = {
      {"before the programming phase", nullptr, "1st phase - Programming", "Sending frame(1/4003)"},
      {"during the erase wait", [](int, double s) { return s == 10; }, "Sending frame(1/4003)",
       "Sending frame(2/4003)"},
      {"before the validation", [](int n, double) { return n == 2 * 4003; },
       "2nd phase - Validating", "Validating frame(1/4004)"},
      {"during the validation", [](int n, double) { return n == 2 * 4003 + 2 * 10; },
       "Validating frame(10/4004)", "Validating frame(12/4004)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpiStm32 fresh;
    LogCapture log("SpiStm32");
    int pauses = 0;
    scaled.on_sleep = nullptr;
    if (c.stop_at) {
      scaled.on_sleep = [&](int, double s) {
        pauses += s == dcf::stm32::Stm32Programmer::UPDATE_DATA_FRAME_DELAY ? 1 : 0;
        if (c.stop_at(pauses, s)) {
          fresh.programmer().stop();
        }
      };
    } else {
      fresh.programmer().stop();
    }
    EXPECT_THROW(fresh.programmer().program_firmware(), StopProgrammingException);
    const auto lines = log.messages();
    auto starts = [&](const char* prefix) { return count_prefix(lines, prefix) > 0; };
    EXPECT_TRUE(starts(c.last_seen));
    EXPECT_FALSE(starts(c.never_seen));
  }
  scaled.on_sleep = nullptr;
}

TEST_F(Programming, AResetThatThrowsEndsTheProcedure) {
  int resets = 0;
  dcf::stm32::Stm32Programmer programmer(
      {.logger = dcf::log::get_logger("SpiStm32"),
       .bus_lock = LinkAccess::bus_lock(*link),
       .stm_spi = *link->spi,
       .stm_hex_version = "1.5",
       .stm_hex = STM_HEX,
       .get_version_func = [] { return std::optional<std::string>("1.4"); },
       .reset_stm_func =
           [&] {
             ++resets;
             throw dcf::OSError(EIO, "GPIO line 2: cannot drive");
           },
       .sleep_delete_flash = 0,
       .bootloader_wakeup_delay = 0,
       .boot_delay = 0});
  EXPECT_THROW(programmer.program_firmware(), dcf::OSError);
  EXPECT_EQ(resets, 1);
}

// Opens nothing: stands for a real spidev device file.
class NoSystem final : public platform::SpidevSystemCalls {
 public:
  int open(const char*, int) override { return 7; }
  int ioctl(int, unsigned long, void*) override {
    ++transfers;
    return 0;
  }
  int close(int) override { return 0; }
  int transfers = 0;
};

TEST_F(Programming, ATestImageIsNeverWrittenIntoARealBoard) {
  NoSystem calls;
  platform::Spidev real(0, 0, calls, 4096);
  int resets = 0;
  LogCapture log("SpiStm32", dcf::log::ERROR);
  dcf::stm32::Stm32Programmer programmer(
      {.logger = dcf::log::get_logger("SpiStm32"),
       .bus_lock = LinkAccess::bus_lock(*link),
       .stm_spi = real,
       .stm_hex_version = "1.5",
       .stm_hex = STM_HEX,
       .get_version_func = [] { return std::optional<std::string>("1.4"); },
       .reset_stm_func = [&] { ++resets; },
       .sleep_delete_flash = 0,
       .bootloader_wakeup_delay = 0,
       .boot_delay = 0});
  EXPECT_THROW(programmer.program_firmware(), FirmwareProgrammingError);
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(calls.transfers, 0);
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace dcf::morlan::stm32::testing
