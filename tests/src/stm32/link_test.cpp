// The power-stage link against the board model of the device simulator.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <thread>

#include "log/logger.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/stm32/link_fixture.hpp"
#include "toolbox/spi_lock_manager.hpp"

namespace dcf::morlan::stm32::testing {
namespace {

using dcf::testing::LogCapture;
using Bytes = std::vector<std::uint8_t>;

// Keeps lines that start with the prefix, in their order; rfind with position 0 looks at the start
// only.
std::vector<std::string> only(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> kept;
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) {
      kept.push_back(l);
    }
  }
  return kept;
}

class Link : public LinkTest {};

// The order matters here, not just the set of lines: the outputs are requested with their level
// already at 1, so reset and select are high before the SPI device opens.
TEST_F(Link, ConstructionSetsUpTheLinesBeforeTheSpiDevice) {
  const std::vector<std::string> expected = {"gpio8 request output 1",
                                             "gpio2 request output 1",
                                             "gpio25 request input-pull-up",
                                             "gpio26 request input-pull-up",
                                             "spi0.0 open",
                                             "spi0.0 speed 1000000",
                                             "spi0.0 mode 0"};
  auto lines = trace();
  std::vector<std::string> setup;
  for (const auto& l : lines) {
    // Picks only the line requests and the SPI 0.0 entries, so other trace lines do not disturb
    // the comparison.
    if (l.find(" request ") != std::string::npos || l.rfind("spi0.0", 0) == 0) {
      setup.push_back(l);
    }
  }
  EXPECT_EQ(setup, expected);
  EXPECT_FALSE(link->poll_interruption());
  EXPECT_TRUE(link->poll_ready());
  EXPECT_EQ(link->spi->max_speed_hz(), 1000000u);
}

TEST_F(Link, AReadWritesTheWorkedFrameAndReadsTheReplyLength) {
  // The board sends 4000 as 0x0F 0xA0, high byte first: 15 * 256 + 160.
  board({"set", "voltage", "4000"});
  const auto [ok, data] = link->_tx_safe("read", "voltage");
  EXPECT_TRUE(ok);
  EXPECT_EQ(data, (Bytes{0x0F, 0xA0}));
  const auto spi = only(trace(), "spi0.0 ");
  ASSERT_GE(spi.size(), 2u);
  EXPECT_EQ(spi[spi.size() - 2], "spi0.0 write 222c820000707d");
  EXPECT_EQ(spi.back().substr(0, 12), "spi0.0 read ");
  EXPECT_EQ(spi.back().size(), 12u + 20u);  // 10 bytes
  // The single pause lies between writing the request and reading the reply. The test clock
  // records it and does not really wait.
  EXPECT_EQ(clock.sleeps(), std::vector<double>{0.05});
  // State 35 is 0x23, the byte before the CRC in the frame checked below; the reply to a write
  // echoes the data.
  const auto [written, echo] = link->_tx_safe("write", "state", std::vector<int>{35});
  EXPECT_TRUE(written);
  EXPECT_EQ(echo, Bytes{35});
  EXPECT_EQ(only(trace(), "spi0.0 write").back(), "spi0.0 write 222c03000223da78");
}

TEST_F(Link, ABadCrcIsRetriedWithTheSameFrame) {
  LogCapture log("SpiStm32", dcf::log::WARNING);
  board({"bad_crc", "2"});
  const auto [ok, data] = link->_tx_safe("read", "state");
  EXPECT_TRUE(ok);
  EXPECT_EQ(data, Bytes{35});
  EXPECT_EQ(only(trace(), "spi0.0 write"),
            std::vector<std::string>(3, "spi0.0 write 222c820002503f"));
  // Three attempts pause once each for the reply, and the two failed ones pause again before the
  // next try: 3 + 2 = 5.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.05, 0.05, 0.05, 0.05, 0.05}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, dcf::log::WARNING);
  EXPECT_TRUE(std::regex_match(
      lines[0].message,
      std::regex(R"(Frame CRC: \[\d+, \d+\] does not match calculated CRC: \[\d+, \d+\])")))
      << lines[0].message;
}

TEST_F(Link, ThreeBadCrcsEndInSpiExceptionWithTheLockFree) {
  LogCapture log("SpiStm32", dcf::log::WARNING);
  board({"bad_crc", "3"});
  try {
    link->_tx_safe("read", "voltage");
    FAIL();
  } catch (const SpiException& e) {
    EXPECT_STREQ(e.what(), "Error in STM32 SPI communications.");
  }
  // One warning for each of the three bad replies and one final error.
  EXPECT_EQ(log.lines().size(), 4u);
  EXPECT_TRUE(log.contains(dcf::log::ERROR, "Spi transmission failed after 3 attempts"));
  // A pause follows the last failed attempt too, hence 3 + 3.
  EXPECT_EQ(clock.sleeps().size(), 6u);
  // The exception must not leave the transaction lock held, or the next exchange would block.
  auto& lock = LinkAccess::transaction_lock(*link);
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST_F(Link, ARefusedCommandGivesFalseAfterOneAttempt) {
  LogCapture log("SpiStm32", dcf::log::WARNING);
  // A nonzero status is a valid answer with a good CRC. It is therefore not retried and not
  // logged, and its data still reach the caller.
  board({"set", "status", "1"});
  board({"set", "version", "1.4"});
  const auto [ok, data] = link->_tx_safe("read", "firmware_version");
  EXPECT_FALSE(ok);
  EXPECT_EQ(data, (Bytes{1, 4}));
  EXPECT_EQ(only(trace(), "spi0.0 write").size(), 1u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Link, SilentOrStuckBoardsEndInSpiException) {
  // All-zero bytes, all-one bytes and no reply at all must each count as a failure, never as data.
  for (const char* mode : {"zeros", "ones", "none"}) {
    SCOPED_TRACE(mode);
    board({"reply", mode});
    EXPECT_THROW(link->_tx_safe("read", "alarms"), SpiException);
  }
}

TEST_F(Link, TheStageIsSilentFromItsLastAnswerToAnyProcess) {
  const auto silence = [&] { return link->silent_for(clock.monotonic()).value(); };
  // Before the first answer there is no stamp, and the silence is infinite, not zero.
  EXPECT_TRUE(std::isinf(silence()));
  ASSERT_TRUE(link->_tx_safe("read", "state").first);
  clock.advance(0.3);
  EXPECT_NEAR(silence(), 0.3, 1e-9);
  // A refusal is an answer; an exchange without one leaves the stamp.
  board({"set", "status", "1"});
  EXPECT_FALSE(link->_tx_safe("read", "state").first);
  EXPECT_NEAR(silence(), 0.0, 1e-9);
  board({"reply", "none"});
  // The refusal just above set the stamp at this same moment. The failed exchange then moves the
  // manual clock by its pauses, so the whole time it took counts as silence.
  const double before = clock.monotonic();
  EXPECT_THROW(link->_tx_safe("read", "alarms"), SpiException);
  EXPECT_NEAR(silence(), clock.monotonic() - before, 1e-9);
  EXPECT_GT(silence(), 0.0);
  // Another process's answer counts as well: 5 s later on its clock.
  board({"reply", "normal"});
  board({"set", "status", "0"});
  // The child advances its own copy of the clock, and the parent's stays where it was. The parent
  // therefore adds the 5 s itself when it asks. If the child's stamp were not shared, the silence
  // would come out above 5 s and not below 1 s.
  const pid_t child = dcf::testing::start_child([&] {
    clock.advance(5);
    return link->_tx_safe("read", "state").first ? 0 : 1;
  });
  EXPECT_EQ(dcf::testing::wait_child(child), 0);
  EXPECT_LT(link->silent_for(clock.monotonic() + 5).value(), 1.0);
}

// The full three attempts are spent once on a board that does not answer. After that each exchange
// costs one write, so callers do not keep waiting for a dead board, until an answer brings the
// retries back.
TEST_F(Link, AfterAnExchangeWithoutAnswerTheNextOnesTryOnceUntilOneIsAnswered) {
  const auto writes = [&] { return only(trace(), "spi0.0 write").size(); };
  board({"reply", "none"});
  std::size_t before = writes();
  EXPECT_THROW(link->_tx_safe("read", "alarms"), SpiException);
  EXPECT_EQ(writes() - before, 3u);
  before = writes();
  EXPECT_THROW(link->_tx_safe("read", "alarms"), SpiException);
  EXPECT_EQ(writes() - before, 1u);
  board({"reply", "normal"});
  before = writes();
  // One write is enough here because the first attempt is answered; the next step is what shows
  // that retries are allowed again.
  EXPECT_TRUE(link->_tx_safe("read", "state").first);
  EXPECT_EQ(writes() - before, 1u);
  // Answered again: a bad reply is tried again as before.
  board({"bad_crc", "2"});
  before = writes();
  EXPECT_TRUE(link->_tx_safe("read", "state").first);
  // Two bad replies and a good one need all three attempts, which could not happen if the link
  // were still limited to one.
  EXPECT_EQ(writes() - before, 3u);
}

TEST_F(Link, BadInputFailsBeforeAnythingIsSent) {
  LogCapture log("SpiStm32");
  const auto before = trace().size();
  try {
    link->_tx_safe("erase", "voltage");
    FAIL();
  } catch (const dcf::Error& e) {
    EXPECT_STREQ(e.what(), "Invalid op_type: erase");
  }
  // An option unknown for the chosen operation fails in the lookup, before the first debug line,
  // so the log is still empty after both cases.
  EXPECT_THROW(link->_tx_safe("write", "alarms", std::vector<int>{1}), dcf::KeyError);
  EXPECT_THROW(link->_tx_safe("read", "led"), dcf::KeyError);
  EXPECT_TRUE(log.lines().empty());
  // A write without data, or with a value outside 0 to 255, fails later, while the frame is built.
  // Each has logged one line by then but has sent nothing, as the unchanged trace shows.
  EXPECT_THROW(link->_tx_safe("write", "state"), dcf::TypeError);
  EXPECT_THROW(link->_tx_safe("write", "voltage", std::vector<int>{256, 0}), dcf::OverflowError);
  EXPECT_THROW(link->_tx_safe("write", "voltage", std::vector<int>{0, -1}), dcf::OverflowError);
  EXPECT_EQ(trace().size(), before);
  EXPECT_EQ(log.lines().size(), 3u);  // the first debug line of each of the three writes
  // Failing while the frame is built must leave the transaction lock free as well.
  auto& lock = LinkAccess::transaction_lock(*link);
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST_F(Link, ADeviceErrorPassesThroughWithBothLocksFree) {
  // With the simulator gone the device itself fails. That error comes out as OSError and is not
  // turned into the SpiException of a bad reply.
  sim.stop();
  EXPECT_THROW(link->_tx_safe("read", "voltage"), dcf::OSError);
  for (auto* lock : {&LinkAccess::transaction_lock(*link), &LinkAccess::bus_lock(*link)}) {
    ASSERT_TRUE(lock->try_lock());
    lock->unlock();
  }
}

TEST_F(Link, HardwareResetHoldsTheLineLowFor200Ms) {
  link->hardware_reset();
  const auto gpio2 = only(trace(), "gpio2 write");
  EXPECT_EQ(gpio2, (std::vector<std::string>{"gpio2 write 0", "gpio2 write 1"}));
  EXPECT_EQ(clock.sleeps(), std::vector<double>{0.2});
  // After a reset the link counts no voltage or current as already sent to the board.
  EXPECT_FALSE(link->last_sent().voltage);
  EXPECT_FALSE(link->last_sent().current);
  // The board boots again after the reset: not ready at once, ready after its boot time.
  EXPECT_TRUE(dcf::testing::wait_until([&] { return link->poll_ready(); }));
}

// A board that takes its time to boot after a reset.
class SlowBootLink : public LinkTest {
 public:
  // The long boot leaves a window in which the test can send a request while the board is
  // certainly still starting.
  SlowBootLink() : LinkTest({"stm32:boot_ms=2000", "loopback:devices=0.1"}) {}
};

// While the stage starts after its reset nothing is sent to it and no failure is logged (the
// watches of the charging process ask it all the while); once it is ready the link serves again.
TEST_F(SlowBootLink, AStageStartingAfterItsResetIsAskedNothing) {
  LogCapture log("SpiStm32", dcf::log::WARNING);
  link->hardware_reset();
  // Counted after the reset, so the comparison below covers only what the refused request might
  // send.
  const std::size_t writes = only(trace(), "spi0.0 write").size();
  EXPECT_THROW(link->_tx_safe("read", "alarms"), StageStarting);
  EXPECT_EQ(only(trace(), "spi0.0 write").size(), writes);
  ASSERT_TRUE(dcf::testing::wait_until([&] { return link->poll_ready(); }));
  EXPECT_TRUE(link->_tx_safe("read", "state").first);
  // The front line is read only when the check fails, and then there is at least one line to show.
  EXPECT_EQ(log.lines().size(), 0u) << log.lines().front().message;
}

TEST_F(Link, AnAlarmPullsTheInterruptionLineLow) {
  board({"set", "alarms", "0000000000000020"});
  // The line is active low: a set alarm bit reads as an interruption, and clearing the alarms ends
  // it.
  EXPECT_TRUE(link->poll_interruption());
  board({"set", "alarms", "0000000000000000"});
  EXPECT_FALSE(link->poll_interruption());
}

// Every write on SPI 0.0 is followed by the read of its own reply, across threads and processes.
void expect_paired_exchanges(const std::vector<std::string>& lines, std::size_t expected_pairs) {
  const auto spi = only(lines, "spi0.0 ");
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < spi.size(); ++i) {
    if (spi[i].rfind("spi0.0 write ", 0) != 0) {
      continue;
    }
    ASSERT_LT(i + 1, spi.size());
    // The comparison below works on hex text, two characters a byte. It skips the 12-character
    // read prefix and three bytes, and the 13-character write prefix and two bytes. For the
    // request 222c820000707d the compared part is 820000.
    ASSERT_EQ(spi[i + 1].rfind("spi0.0 read ", 0), 0u) << spi[i];
    // The reply echoes the request's header and ids: bytes 3-5 are request bytes 2-4.
    EXPECT_EQ(spi[i + 1].substr(12 + 6, 6), spi[i].substr(13 + 4, 6))
        << spi[i] << " / " << spi[i + 1];
    ++pairs;
  }
  // Catches exchanges that are lost or added, which the pairing alone would not notice.
  EXPECT_EQ(pairs, expected_pairs);
}

TEST_F(Link, ExchangesOfThreadsAndProcessesAreKeptApart) {
  const auto before = only(trace(), "spi0.0 write").size();
  // Gives 0 or 1 so that the same code serves as the exit status of a child and as the result of a
  // thread.
  auto run = [&](const char* option, int n) {
    for (int i = 0; i < n; ++i) {
      if (!link->_tx_safe("read", option).first) {
        return 1;
      }
    }
    return 0;
  };
  // The children are forked before the threads start, since a fork copies only the calling thread
  // and could copy a lock that another one holds.
  std::vector<pid_t> children;
  for (const char* option : {"current", "alarms"}) {
    children.push_back(dcf::testing::start_child([&, option] { return run(option, 20); }));
  }
  std::thread a([&] { EXPECT_EQ(run("voltage", 20), 0); });
  std::thread b([&] { EXPECT_EQ(run("state", 20), 0); });
  a.join();
  b.join();
  for (pid_t child : children) {
    EXPECT_EQ(dcf::testing::wait_child(child), 0);
  }
  const auto lines = trace();
  EXPECT_EQ(only(lines, "spi0.0 write").size() - before, 80u);
  // Two children and two threads with 20 reads each make 80. The helper looks at the whole trace,
  // so the writes made before are added.
  expect_paired_exchanges(lines, before + 80);
}

TEST_F(Link, AnotherBusUserIsServedBetweenARequestAndItsReply) {
  platform::RealClock real_clock;  // pauses of real length for this test
  platform::ScopedClock real(real_clock);
  // Under the manual clock the pause between request and reply would take no time, and the other
  // user might never get its turn.
  auto rfid = platform::open_spi_device(0, 1);
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) {
      // Takes the same bus lock as the link, for one transfer at a time. It can get in only if the
      // link lets go of the bus while it waits for the reply.
      std::lock_guard bus(LinkAccess::bus_lock(*link));
      rfid->transfer(Bytes{1, 2, 3});
    }
  });
  link->_tx_safe("read", "voltage");
  done = true;
  other.join();
  const auto lines = trace();
  std::size_t write = 0, read = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("spi0.0 write", 0) == 0) {
      write = i;
    } else if (lines[i].rfind("spi0.0 read", 0) == 0) {
      read = i;
    }
  }
  // Both indexes start at 0, so this also fails when no exchange was traced.
  ASSERT_LT(write, read);
  bool served = false;
  for (std::size_t i = write + 1; i < read; ++i) {
    served = served || lines[i].rfind("spi0.1 xfer", 0) == 0;
  }
  EXPECT_TRUE(served);
}

TEST(LinkSetUp, ABusWithoutALockFailsWithTheLockManagersText) {
  prepare_station();
  dcf::testing::DeviceSimulator sim({"stm32"});
  dcf::testing::ScopedSimDir env(sim.dir());
  // Zero buses leave no lock for bus 0, which the constructor of the link asks for. This has to
  // follow the station's set-up and come before the link is made.
  toolbox::SpiLockManager::initialize(0);
  try {
    SpiStm32 link;
    FAIL();
  } catch (const dcf::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "No lock for bus_id 0");
  }
  // The lock table is shared by the whole test process, so it is put back for the tests that
  // follow.
  toolbox::SpiLockManager::initialize(2);
  // By then the lines are set up and the device is open.
  const auto lines = sim.trace_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("spi0.0 mode 0") != std::string::npos;
  }));
}

}  // namespace
}  // namespace dcf::morlan::stm32::testing
