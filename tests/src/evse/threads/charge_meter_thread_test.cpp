#include "src/evse/threads/charge_meter_thread.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "log/log_handler.hpp"
#include "redis_utils/redis_interface.hpp"
#include "src/evse/store_sockets.hpp"
#include "tests/fixtures/connector.hpp"
#include "tests/fixtures/emulation.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"

namespace dcf::evse::threads {
namespace {

using dcf::testing::wait_until;

struct Sample {
  double voltage;
  double current;
};

// The pairs the thread read, in order: each voltage read and the current read after it.
std::vector<Sample> samples(const std::vector<std::string>& reads) {
  std::vector<Sample> found;
  for (size_t i = 0; i + 1 < reads.size(); ++i) {
    if (reads[i].starts_with("voltage ") && reads[i + 1].starts_with("current ")) {
      found.push_back({std::stod(reads[i].substr(8)), std::stod(reads[i + 1].substr(8))});
      ++i;
    }
  }
  return found;
}

// Wh of the spans between consecutive pairs, each at the power of the pair that opens it, the
// first from (0 V, 0 A) at the charge's start; `seconds(k)` is the span that ends at pair k.
template <typename Span>
double held_sum(const std::vector<Sample>& pairs, Span seconds) {
  double energy = 0;
  Sample previous{0, 0};
  for (size_t k = 0; k < pairs.size(); ++k) {
    energy += previous.voltage * previous.current * seconds(k) / 3600;
    previous = pairs[k];
  }
  return energy;
}

// The voluntary context switches so far of this process's thread named `name`; none when there
// is no such thread.
std::optional<long> wake_ups(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string found;
    std::getline(comm, found);
    if (found != name) {
      continue;
    }
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        return std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return std::nullopt;
}

class ChargeMeterThreadTest : public dcf::testing::ConnectorTest {
 protected:
  bool present(double voltage, double current) const {
    return charge->evse_present_voltage() == voltage && charge->evse_present_current() == current;
  }
  // The power-stage reads once they stay the same for a while (a pass under way has ended).
  size_t settled_reads() const {
    size_t count = measure_reads().size();
    for (int tries = 0; tries < 20; ++tries) {
      if (holds_for([&] { return measure_reads().size() == count; })) {
        return count;
      }
      count = measure_reads().size();
    }
    ADD_FAILURE() << "the reads never settled";
    return count;
  }

  // A manual clock on which each power-stage exchange moves time by its response delay alone.
  static constexpr double pass_seconds = 0.1;  // two exchanges of 0.05 s
};

TEST_F(ChargeMeterThreadTest, MeasuresFromTheSchedulesAnsweredUntilTheSessionStopped) {
  set_output(230, 16);
  ChargeMeterThread thread(*whitebeet, *charge, *spi_stm32, stop_event);
  thread.start();
  EXPECT_TRUE(holds_for([&] { return measure_reads().empty(); }));
  EXPECT_TRUE(present(0, 0));

  flags->set_schedules_sent(true);
  ASSERT_TRUE(wait_until([&] { return present(230, 16); }));

  // The power stage still delivers, but the session has stopped: no exchange any more.
  flags->session_stopped(true);
  const size_t reads = settled_reads();
  set_output(400, 100);
  EXPECT_TRUE(holds_for([&] { return measure_reads().size() == reads; }));
  EXPECT_TRUE(present(230, 16));

  // A new session (flags reset) measures again once its schedules are answered.
  flags->reset();
  flags->set_schedules_sent(true);
  EXPECT_TRUE(wait_until([&] { return present(400, 100); }));
}

// The count writer keeps its pace only while something is due: a sample counted outside a charge
// is written, and then it sleeps until a charge starts, whose counts it writes at its pace.
TEST_F(ChargeMeterThreadTest, TheCountWriterSleepsWhileNothingIsDue) {
  // Judged by its wake-ups: without the vectored futex wait, the fallback of wait_any wakes on a
  // short period.
  DCF_SKIP_UNDER_EMULATOR("it has no vectored futex wait");
  ChargeMeterThread thread(*whitebeet, *charge, *spi_stm32, stop_event);
  thread.start();
  const std::string writer = "ChargeCountWrit";  // the name as the kernel keeps it
  ASSERT_TRUE(wait_until([&] { return wake_ups(writer).has_value(); }));
  charge->count_sample(230, 0);
  const redis_utils::RedisInterface store(evse::store_sockets().volatile_sock);
  ASSERT_TRUE(wait_until([&] {
    return store.hget("meter-0", "voltage", {.conversion = false}) == "230.0" &&
           !charge->counts_due();
  })) << store.hget("meter-0", "voltage", {.conversion = false})
      << " " << charge->counts_due();
  const long idle = wake_ups(writer).value_or(0);
  // A pass every WRITE_INTERVAL would wake it 14 times in the window.
  EXPECT_TRUE(holds_for([&] { return wake_ups(writer).value_or(0) <= idle + 1; }));

  charge->start();
  EXPECT_TRUE(wait_until([&] { return wake_ups(writer).value_or(0) >= idle + 10; }));
}

TEST_F(ChargeMeterThreadTest, EnergyOfARampIsTheHeldSumOfTheReadings) {
  platform::ScopedClock manual(clock);
  charge->start();
  // 0 to 400 V and 0 to 125 A over a second and a half, then held.
  ramp_output("0:0,1.5:4000", "0:0,1.5:1250");
  ChargeMeterThread thread(*whitebeet, *charge, *spi_stm32, stop_event);
  thread.start();
  flags->set_schedules_sent(true);
  ASSERT_TRUE(wait_until([&] {
    const auto pairs = samples(measure_reads());
    return pairs.size() >= 3 && pairs[pairs.size() - 3].voltage == 400 &&
           pairs[pairs.size() - 3].current == 125;
  }));
  stop_event.set();
  thread.join();

  const std::vector<Sample> pairs = samples(measure_reads());
  ASSERT_GT(pairs.size(), 5u);
  const double expected = held_sum(pairs, [](size_t) { return pass_seconds; });
  EXPECT_NEAR(charge->get_energy(), expected, expected * 1e-9);
  EXPECT_NEAR(std::stod(live()["energy"].get<std::string>()), expected, expected * 1e-9);
  EXPECT_EQ(charge->evse_present_voltage(), 400);
}

TEST_F(ChargeMeterThreadTest, AFailedReadRegistersNothingAndTheNextPairBridgesTheGap) {
  platform::ScopedClock manual(clock);
  clock.clear_sleeps();
  charge->start();
  set_output(100, 10);
  log::LogHandler::instance().get_logger("ChargeMeterThread");  // its configured level first
  dcf::testing::LogCapture log("ChargeMeterThread");
  ChargeMeterThread thread(*whitebeet, *charge, *spi_stm32, stop_event);
  thread.start();
  flags->set_schedules_sent(true);
  ASSERT_TRUE(wait_until([&] { return samples(measure_reads()).size() >= 2; }));

  // A reading the board reports as failed, then a board that does not answer at all.
  set_reply_status(1);
  ASSERT_TRUE(wait_until([&] {
    return log.contains(log::WARNING, "No voltage reading from STM32. Nothing registered");
  }));
  board_answers(false);
  ASSERT_TRUE(wait_until([&] {
    for (const auto& line : log.lines()) {
      if (line.level == log::ERROR &&
          line.message.starts_with("Unexpected exception. Error in STM32 SPI communications.")) {
        return true;
      }
    }
    return false;
  }));
  set_output(200, 20);
  set_reply_status(0);
  board_answers(true);
  ASSERT_TRUE(wait_until([&] { return samples(measure_reads()).size() >= 2 && present(200, 20); }));
  ASSERT_TRUE(wait_until([&] { return samples(measure_reads()).back().voltage == 200; }));
  stop_event.set();
  thread.join();

  // Every pass that registered took 0.1 s; the one after the gap also spans every failed pass.
  const std::vector<Sample> pairs = samples(measure_reads());
  double total = 0;
  for (const double s : clock.sleeps()) {
    total += s;
  }
  const double gap = total - pass_seconds * static_cast<double>(pairs.size());
  ASSERT_GT(gap, 0.3);  // at least the three failed attempts of one exchange
  const double expected = held_sum(pairs, [&](size_t k) {
    return k > 0 && pairs[k].voltage == 200 && pairs[k - 1].voltage == 100 ? pass_seconds + gap
                                                                           : pass_seconds;
  });
  EXPECT_NEAR(charge->get_energy(), expected, expected * 1e-9);
}

}  // namespace
}  // namespace dcf::evse::threads
