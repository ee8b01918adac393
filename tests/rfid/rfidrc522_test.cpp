#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "rfid/rfidrc522.hpp"
#include "sim/mfrc522/chip.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/mfrc522/model_reader.hpp"
#include "toolbox/spi_lock_manager.hpp"

namespace dcf::rfid {
namespace {

using namespace std::chrono_literals;
using mfrc522::Bytes;
using sim::mfrc522::Chip;

class ModelRc522 : public mfrc522::testing::ModelWired<RfidRC522> {
 public:
  ModelRc522(Chip& chip, toolbox::IpcMutex& lock)
      : mfrc522::testing::ModelWired<RfidRC522>(chip, true, lock, std::nullopt) {}
};

toolbox::IpcMutex& bus_lock() {
  static toolbox::IpcMutex& lock = []() -> toolbox::IpcMutex& {
    toolbox::SpiLockManager::initialize(2);
    return toolbox::SpiLockManager::get_lock(0);
  }();
  return lock;
}

bool lock_free(toolbox::IpcMutex& lock) {
  if (!lock.try_lock()) {
    return false;
  }
  lock.unlock();
  return true;
}

TEST(BusLockedReader, EachAccessTakesTheBusLockAlone) {
  Chip chip;
  ModelRc522 reader(chip, bus_lock());
  std::vector<bool> held;
  reader.before_transfer = [&] { held.push_back(!lock_free(bus_lock())); };
  EXPECT_TRUE(reader.check_mfrc522());
  reader.init();
  EXPECT_EQ(held, std::vector<bool>(11, true));
  EXPECT_TRUE(lock_free(bus_lock()));

  reader.before_transfer = [] { throw dcf::OSError(5, "spidev0.1: Input/output error"); };
  EXPECT_THROW(reader.dev_read(0x37), dcf::OSError);
  EXPECT_TRUE(lock_free(bus_lock()));

  reader.before_transfer = nullptr;
  chip.set_unplugged(true);
  EXPECT_FALSE(reader.check_mfrc522());
}

TEST(BusLockedReader, AccessesWaitWhileAnotherProcessHoldsTheBus) {
  Chip chip;
  ModelRc522 reader(chip, bus_lock());
  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = dcf::testing::start_child([&] {
    bus_lock().lock();
    (void)::write(held[1], "h", 1);
    char byte = 0;
    (void)::read(release[0], &byte, 1);
    bus_lock().unlock();
    return 0;
  });
  char byte = 0;
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  std::atomic<bool> done = false;
  std::thread access([&] {
    reader.dev_write(0x2A, 0x8D);
    done = true;
  });
  EXPECT_FALSE(dcf::testing::wait_until([&] { return done.load(); }, 200ms));
  ASSERT_EQ(::write(release[1], "r", 1), 1);
  EXPECT_TRUE(dcf::testing::wait_until([&] { return done.load(); }));
  access.join();
  EXPECT_EQ(dcf::testing::wait_child(child), 0);
  EXPECT_EQ(chip.reg(0x2A), 0x8D);
  for (int fd : {held[0], held[1], release[0], release[1]}) {
    ::close(fd);
  }
}

TEST(BusLockedReader, CascadeLevelTwoExchange) {
  struct Case {
    Bytes answer;
    uint8_t error_reg;
    bool error;
    Bytes data;
    const char* line;
  };
  const Case cases[] = {
      {{0x6E, 0x13, 0x4A, 0x80, 0xB7},
       0,
       false,
       {0x6E, 0x13, 0x4A, 0x80, 0xB7},
       "read_extended_bytes| error: False, back_data: [110, 19, 74, 128, 183], back_bits: 40"},
      {{0x6E, 0x13, 0x4A, 0x80, 0xB8},
       0,
       true,
       {0x6E, 0x13, 0x4A, 0x80, 0xB8},
       "read_extended_bytes| error: False, back_data: [110, 19, 74, 128, 184], back_bits: 40"},
      {{0x6E, 0x13, 0x4A, 0x80},
       0,
       true,
       {0x6E, 0x13, 0x4A, 0x80},
       "read_extended_bytes| error: False, back_data: [110, 19, 74, 128], back_bits: 32"},
      {{0x6E, 0x13},
       0x08,
       true,
       {},
       "read_extended_bytes| error: True, back_data: [], back_bits: 0"},
  };
  for (const Case& c : cases) {
    Chip chip;
    ModelRc522 reader(chip, bus_lock());
    dcf::testing::LogCapture cap("RfidRC522");
    chip.script_reply({.frame = {c.answer, 0}, .error = c.error_reg});
    EXPECT_EQ(reader.read_extended_bytes(), (std::pair<bool, Bytes>{c.error, c.data}));
    EXPECT_EQ(cap.messages(),
              (std::vector<std::string>{"read_extended_bytes| BEFORE CARD_WRITE", c.line}));
    // A card resting on the reader is read several times a second: a trace only.
    for (const auto& line : cap.lines()) {
      EXPECT_EQ(line.level, log::DEBUG) << line.message;
    }
  }
}

// The REQAs sent so far: each attempt to find a card starts one with StartSend.
int attempts(const ModelRc522& reader) {
  int n = 0;
  for (const auto& t : reader.sent()) {
    n += t == std::vector<uint8_t>{0x1A, 0x87};
  }
  return n;
}

TEST(BusLockedReader, CardWaitWithDeadlineAndStop) {
  Chip chip;
  ModelRc522 reader(chip, bus_lock());
  // No limit: keeps polling until a card comes.
  std::thread waiter([&] { reader.wait_for_tag(std::nullopt); });
  ASSERT_TRUE(dcf::testing::wait_until([&] { return attempts(reader) >= 3; }));
  chip.place_card({0x04, 0xA2, 0x3B, 0x1C});
  waiter.join();
  chip.remove_all_cards();

  // A negative limit: TimeoutError before any REQA.
  reader.clear();
  EXPECT_THROW(reader.wait_for_tag(-1.0), dcf::TimeoutError);
  EXPECT_EQ(attempts(reader), 0);

  // A limit of 2 s on the monotonic clock, moved 0.5 s per attempt: four attempts.
  platform::ManualClock manual;
  platform::ScopedClock scoped(manual);
  reader.clear();
  std::atomic<bool> done = false;
  std::thread mover([&] {
    for (int i = 1; i <= 4 && !done; ++i) {
      dcf::testing::wait_until([&] { return done || attempts(reader) >= i; });
      manual.advance(0.5);
    }
  });
  EXPECT_THROW(reader.wait_for_tag(2.0), dcf::TimeoutError);
  done = true;
  mover.join();
  EXPECT_GE(attempts(reader), 4);

  toolbox::Event stop;
  stop.set();
  EXPECT_THROW(reader.wait_for_tag(std::nullopt, &stop), WaitStopped);
}

}  // namespace
}  // namespace dcf::rfid
