// The DC parameter stream through the production driver and link to the module model: what the
// module received, decoded as the module reads its layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/evse/power_derating/power_derating.hpp"
#include "src/evse/threads/send_dc_parameters.hpp"
#include "tests/config/change_recorder.hpp"
#include "tests/evse/whitebeet/driver_fixture.hpp"
#include "tests/fixtures/device_fakes.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/evse/charging_store.hpp"

namespace dcf::evse::threads {
namespace {

using namespace std::chrono_literals;

// One running update as the module reads its 20 bytes: each value a signed 16-bit mantissa and a
// signed power of ten, the three limits each after a presence byte.
struct ModuleUpdate {
  int isolation_level;
  double present_voltage;
  double present_current;
  double max_voltage;
  double max_current;
  double max_power;
  int status;
};

// Reads two hex digits per byte, so "0190" becomes 0x01, 0x90. A trailing odd digit is dropped by
// the loop bound, and text that isn't hex makes stoi throw.
std::vector<std::uint8_t> bytes_of(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The mantissa is big-endian and the power of ten follows in the third byte: 00 DC 02 reads as 220
// * 10^2 = 22000. The caller must leave three bytes from `at` on. The narrowing casts restore the
// signs of both parts.
double value_at(const std::vector<std::uint8_t>& p, size_t at) {
  const auto mantissa = static_cast<std::int16_t>((p[at] << 8) | p[at + 1]);
  const auto power = static_cast<std::int8_t>(p[at + 2]);
  return mantissa * std::pow(10.0, power);
}

// Byte 0 is the isolation level, bytes 1 to 6 the present voltage and current, byte 19 the status.
// The presence bytes at 7, 11 and 15 have to be 1, as each limit is read from the three bytes
// after its own.
ModuleUpdate decode(const std::string& hex) {
  const std::vector<std::uint8_t> p = bytes_of(hex);
  EXPECT_EQ(p.size(), 20u);
  EXPECT_EQ(p[7], 1);
  EXPECT_EQ(p[11], 1);
  EXPECT_EQ(p[15], 1);
  return {p[0], value_at(p, 1), value_at(p, 4), value_at(p, 8), value_at(p, 12), value_at(p, 16),
          p[19]};
}

class DcStreamOnTheModule : public whitebeet::testing::DriverFixture {
 protected:
  void SetUp() override {
    config::ConfigHandler& store = testing::fresh_charging_store();
    // Both change channels must be listened on before the tests write settings, since the limits
    // reach the stream as change notices. A failed assertion here keeps the test body from
    // running.
    ASSERT_TRUE(config::testing::wait_until_listening(store, config::PtyType::CFG));
    ASSERT_TRUE(config::testing::wait_until_listening(store, config::PtyType::DYNAMIC));
    PowerDerating& derating = PowerDerating::instance();
    derating._set_power_derating_cfg(toolbox::Json::parse(
        R"({"min_power": 0, "max_power": 40000, "min_temp": 70, "max_temp": 85})"));
    // 60 degrees lies below the 70 where derating starts, so the user's power comes through
    // unreduced.
    derating._set_cpu_temp(60.0);
    charge = std::make_unique<Charge>(0);
    output = std::make_unique<PowerOutput>(stage, *charge);
  }

  // The latest update the module took, once one is there.
  std::optional<ModuleUpdate> latest() {
    const std::vector<std::string> sent = payloads(0x27, 0x63);
    if (sent.empty()) {
      return std::nullopt;
    }
    return decode(sent.back());
  }

  // A flag set made before the thread listens would be lost, so the set is repeated every 100 ms
  // until the thread reports that it is sending.
  void enable(const SendDCParametersThread& thread) {
    ASSERT_TRUE(dcf::testing::wait_until([&] {
      flags().set_schedules_sent(true);
      return dcf::testing::wait_until([&] { return thread.sending(); }, 100ms);
    }));
  }

  // Members are destroyed in reverse order, so the output goes before the stage, the call record
  // and the charge it was built on.
  std::unique_ptr<Charge> charge;
  dcf::testing::DeviceCalls calls;
  dcf::testing::FakePowerStage stage{calls};
  std::unique_ptr<PowerOutput> output;
  toolbox::Event stop;
};

TEST_F(DcStreamOnTheModule, TheModuleReceivesTheLimitsOfEachMoment) {
  auto& store = testing::charging_store();
  SendDCParametersThread thread(0, driver(), *charge, *output, stop);
  thread.start();
  enable(thread);
  struct Case {
    int user_power;
    int ocpp_power;
    double voltage;
    double max_power;
    double max_current;
  };
  // The lower of the two powers wins, and the current is that power over the voltage: 22000 / 400
  // = 55. At 200 V the quotient would be 150, yet 133 is expected, the same as at 0 V where no
  // quotient exists.
  const Case cases[] = {
      {40000, 22000, 400.0, 22000, 55},
      {30000, 40000, 200.0, 30000, 133},
      {30000, 40000, 0.0, 30000, 133},
      {30000, 40000, 398.7, 30000, 75},  // 75.24... and 398.7 V go as whole numbers
  };
  for (const Case& c : cases) {
    store.set_config("BASIC", "power", c.user_power, 0);
    store.set_dynamic_pty("OCPP", "max_power", c.ocpp_power, 0);
    charge->register_measures(c.voltage, 10.0);
    std::optional<ModuleUpdate> seen;
    // Settings arrive asynchronously and updates already under way still carry the old limits, so
    // the whole set of values is awaited in one and the same update.
    EXPECT_TRUE(dcf::testing::wait_until([&] {
      seen = latest();
      return seen && seen->max_power == c.max_power && seen->max_current == c.max_current &&
             seen->present_voltage == std::trunc(c.voltage);
    })) << c.voltage
        << " " << (seen ? seen->max_power : -1) << " " << (seen ? seen->max_current : -1);
    EXPECT_EQ(seen->max_voltage, 1000);
    EXPECT_EQ(seen->present_current, 10);
  }
  // The status is changed while the stream is still on, because only a further update can carry it
  // to the module.
  flags().status(whitebeet::EvseStatus::SHUTDOWN);
  ASSERT_TRUE(dcf::testing::wait_until([&] { return latest()->status == 2; }));

  flags().session_stopped(true);
  ASSERT_TRUE(dcf::testing::wait_until([&] { return !thread.sending(); }));
  stop.set();
  thread.join();
}

TEST_F(DcStreamOnTheModule, ARefusedUpdateIsLoggedCountedAndTheNextFollows) {
  dcf::testing::LogCapture cap("SendDCParametersThread");
  SendDCParametersThread thread(0, driver(), *charge, *output, stop);
  thread.start();
  enable(thread);
  // Two updates taken show a running stream, so the refusal hits an ordinary update and not the
  // start.
  ASSERT_TRUE(dcf::testing::wait_until([&] { return payloads(0x27, 0x63).size() >= 2; }));
  control({"answer", "0x27", "0x63", "raw", "05"});  // the next update: UNEXPECTED_MESSAGE
  std::string warning;
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    for (const auto& line : cap.lines()) {
      if (line.level == log::WARNING && line.message.starts_with("Warning: ")) {
        warning = line.message;
        return true;
      }
    }
    return false;
  }));
  // Counted after the warning was seen, so one more payload proves that the stream outlived the
  // refusal.
  const size_t at_refusal = payloads(0x27, 0x63).size();
  ASSERT_TRUE(dcf::testing::wait_until([&] { return payloads(0x27, 0x63).size() > at_refusal; }));
  // Stopped while sending: the loop ends after the update in hand, its statistics not reset.
  stop.set();
  // The join comes before the counts are compared, since a running thread could send between the
  // two reads.
  thread.join();
  // Every update the module took counts, the refused one as well; one refusal, one warning.
  EXPECT_EQ(static_cast<size_t>(thread.time_track().count), payloads(0x27, 0x63).size());
  size_t warnings = 0;
  for (const auto& line : cap.lines()) {
    warnings += line.level == log::WARNING && line.message.starts_with("Warning: ") ? 1 : 0;
  }
  EXPECT_EQ(warnings, 1u) << warning;
}

}  // namespace
}  // namespace dcf::evse::threads
