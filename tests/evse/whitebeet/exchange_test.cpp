#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "sim/comm_module/station_services.hpp"
#include "src/evse/comm_module/warning.hpp"
#include "src/evse/exceptions.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "tests/evse/framing/link_fixture.hpp"
#include "tests/evse/whitebeet/driver_fixture.hpp"
#include "tests/evse/whitebeet/test_clock.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::whitebeet {
namespace {

using comm_module::Warning;
using dcf::testing::LogCapture;
using dcf::testing::wait_until;

class ExchangeTest : public testing::DriverFixture {};

TEST_F(ExchangeTest, AnswersAsTheExchangeSeesThem) {
  Whitebeet& wb = driver();
  // Accepted; one trace line per frame each way.
  EXPECT_EQ(wb._sendReceiveAck(0x10, 0x41, std::nullopt).payload()[0], 0);
  std::vector<std::string> frames;
  for (const std::string& line : link().trace()) {
    const auto blank = line.find(' ');
    if (line.compare(blank, 3, " > ") == 0 || line.compare(blank, 3, " < ") == 0) {
      frames.push_back(line.substr(blank + 1));
    }
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"> 10 41 01",
                                              "< 10 41 01 00 09 56 30 32 5f 30 31 5f 30 31"}));

  // BUSY three times, then accepted: four requests with four ids, three warnings.
  {
    LogCapture capture("Whitebeet", log::WARNING);
    control({"answer", "0x10", "0x41", "raw", "01", "3"});
    const int before = wb.framing.request_id();
    const std::uint64_t frames_before = host_frames();
    const Frame answer = wb._sendReceiveAck(0x10, 0x41, std::nullopt);
    EXPECT_EQ(answer.payload()[0], 0);
    EXPECT_EQ(answer.req_id(), before + 4);
    EXPECT_EQ(host_frames() - frames_before, 4u);
    EXPECT_EQ(capture.messages(), std::vector<std::string>(3, "Whitebeet busy"));
  }

  // 01 05: returned by the plain exchange, refused by the acknowledged one.
  control({"answer", "0x10", "0x41", "raw", "0105", "2"});
  const Frame busy_and_more = wb._sendReceive(0x10, 0x41, std::nullopt);
  EXPECT_EQ(Bytes(busy_and_more.payload().begin(), busy_and_more.payload().end()),
            (Bytes{0x01, 0x05}));
  const struct {
    std::vector<std::string> knob;
    std::uint8_t sub;
    std::string text;
  } refusals[] = {
      {{"raw", "0105"},
       0x41,
       "Module did not accept command mod_id: 0x10, sub_id: 0x41, return code: 0x1"},
      {{"frame_error"}, 0x0A, "Framing protocol error: 0A"},
      {{"raw", "-"}, 0x41, "Module did not accept command with no return code"},
      {{"raw", "04"},
       0x41,
       "Module did not accept command mod_id: 0x10, sub_id: 0x41, return code: 0x4"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.text);
    if (r.knob[0] != "raw" || r.knob[1] != "0105") {  // the first was set above
      std::vector<std::string> args{"answer", "0x10", std::to_string(r.sub)};
      args.insert(args.end(), r.knob.begin(), r.knob.end());
      control(args);
    }
    try {
      wb._sendReceiveAck(0x10, r.sub, std::nullopt);
      ADD_FAILURE() << "no Warning";
    } catch (const Warning& e) {
      EXPECT_EQ(e.what(), r.text);
      if (r.text.find("return code: 0x4") != std::string::npos) {
        ASSERT_TRUE(e.refusal().has_value());
        EXPECT_EQ(e.refusal()->code, 4);
      }
    }
  }
  // An empty answer reaches the plain exchange's caller.
  control({"answer", "0x10", "0x41", "raw", "-"});
  EXPECT_EQ(wb._sendReceive(0x10, 0x41, std::nullopt).payload_len(), 0);
}

TEST_F(ExchangeTest, NoAnswerTimesOutAfterTheCallersTime) {
  Whitebeet& wb = driver();
  for (const double timeout : {5.0, 15.0}) {
    control({"answer", "0x10", "0x41", "silent"});
    platform::ManualClock& clock = testing::lasting_clock<platform::ManualClock>();
    platform::ScopedClock scoped(clock);
    try {
      wb._sendReceiveAck(0x10, 0x41, std::nullopt, {.timeout = timeout});
      ADD_FAILURE() << "no time-out";
    } catch (const dcf::TimeoutError& e) {
      EXPECT_STREQ(e.what(), "Frame reception timed out");
    }
    const std::vector<double> sleeps = clock.sleeps();
    EXPECT_NEAR(std::accumulate(sleeps.begin(), sleeps.end(), 0.0), timeout + 0.02, 1e-6);
  }
}

TEST_F(ExchangeTest, ALateAnswerDoesNotReachTheRequestThatReusesItsId) {
  Whitebeet& wb = driver();
  control({"answer", "0x10", "0x41", "silent"});
  {
    platform::ManualClock& clock = testing::lasting_clock<platform::ManualClock>();
    platform::ScopedClock scoped(clock);
    EXPECT_THROW(wb._sendReceiveAck(0x10, 0x41, std::nullopt), dcf::TimeoutError);
  }
  const auto late_id = static_cast<std::uint8_t>(wb.framing.request_id());
  module().inject_frame(0x10, 0x41, late_id, {0x00, 0x55});
  ASSERT_TRUE(wait_until([&] {
    bool filed = false;
    wb.framing.frame_backlog().for_each([&](const Frame& f) { filed |= f.req_id() == late_id; });
    return filed;
  }));
  for (int i = 0; i < 255; ++i) {
    wb._sendReceive(0x10, 0x40, std::nullopt);  // another sub id, answered at once
  }
  control({"answer", "0x10", "0x41", "raw", "00aa"});
  const Frame answer = wb._sendReceiveAck(0x10, 0x41, std::nullopt);
  EXPECT_EQ(answer.req_id(), late_id);
  EXPECT_EQ(Bytes(answer.payload().begin(), answer.payload().end()), (Bytes{0x00, 0xAA}));
}

TEST_F(ExchangeTest, FourThreadsEachGetTheirOwnAnswers) {
  Whitebeet& wb = driver();
  const std::pair<std::uint8_t, std::size_t> queries[] = {
      {0x41, 2}, {0x45, 3}, {0x47, 2}, {0x4B, 5}};  // mode, duty cycle, resistor, AD value
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (const auto& [sub, length] : queries) {
    threads.emplace_back([&, sub = sub, length = length] {
      for (int i = 0; i < 50; ++i) {
        const Frame answer = wb._sendReceiveAck(Whitebeet::cp_mod_id, sub, std::nullopt);
        wrong += answer.sub_id() != sub || answer.payload_len() != length;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

// A module that keeps answering busy gets a bounded number of re-sends, each after a pause, and
// then the exchange gives up with the module's warning.
TEST_F(ExchangeTest, AModuleThatStaysBusyIsGivenUp) {
  Whitebeet& wb = driver();
  control({"answer", "0x10", "0x41", "raw", "01", "100"});
  testing::PauseClock& clock = testing::lasting_clock<testing::PauseClock>();
  platform::ScopedClock scoped(clock);
  LogCapture capture("Whitebeet", log::WARNING);
  const std::uint64_t before = host_frames();
  try {
    wb._sendReceiveAck(0x10, 0x41, std::nullopt);
    ADD_FAILURE() << "no warning";
  } catch (const Warning& e) {
    EXPECT_STREQ(
        e.what(),
        "Module stayed busy after 10 re-sends of mod_id: 0x10, sub_id: 0x41, payload: None");
  }
  EXPECT_EQ(host_frames() - before, std::uint64_t{Whitebeet::BUSY_RESENDS} + 1);
  EXPECT_EQ(clock.pauses(), std::vector<double>(Whitebeet::BUSY_RESENDS, Whitebeet::BUSY_PAUSE));
  EXPECT_EQ(capture.messages().size(), std::size_t{Whitebeet::BUSY_RESENDS} + 1);
  control({"answer", "0x10", "0x41", "clear"});
}

// The pilot reading and the DC update, made several times a second while a car charges, wait
// for their answer only briefly: one lost (not sent, or dropped for its checksum) is sent again
// well within the car's patience.
TEST_F(ExchangeTest, TheRunningExchangesWaitBriefly) {
  Whitebeet& wb = driver();
  control({"answer", "0x29", "0x4b", "silent"});
  control({"answer", "0x27", "0x63", "bad_checksum"});
  LogCapture dropped("FrameBacklog", log::WARNING);
  const std::pair<const char*, std::function<void()>> exchanges[] = {
      {"pilot reading", [&] { wb.controlPilotGetADValue(); }},
      {"DC update",
       [&] {
         wb.v2gEvseUpdateDcChargingParameters(DcUpdate{0, std::int64_t{400}, std::int64_t{50},
                                                       std::int64_t{1000}, std::int64_t{133},
                                                       std::int64_t{20000}, 1});
       }},
  };
  for (const auto& [name, exchange] : exchanges) {
    SCOPED_TRACE(name);
    testing::PauseClock& clock = testing::lasting_clock<testing::PauseClock>();
    platform::ScopedClock scoped(clock);
    const auto start = clock.steady_now();
    EXPECT_THROW(exchange(), dcf::TimeoutError);
    const double waited = std::chrono::duration<double>(clock.steady_now() - start).count();
    EXPECT_GE(waited, Whitebeet::RUNNING_ANSWER_WAIT);
    EXPECT_LT(waited, 0.5);
    // The next one is answered.
    EXPECT_NO_THROW(exchange());
  }
  EXPECT_EQ(dropped.messages(),
            std::vector<std::string>{"Frame dropped on the module link: wrong checksum"});
}

TEST_F(ExchangeTest, StopBeforeAndDuringABusyRun) {
  {
    Whitebeet& wb = driver();
    const std::uint64_t before = host_frames();
    wb.stop();
    wb.stop();  // harmless
    try {
      wb._sendReceive(0x29, 0x40, Bytes{0x01});
      ADD_FAILURE() << "no StopEvent";
    } catch (const StopEvent& e) {
      EXPECT_STREQ(e.what(),
                   "Stop event detected while running _sendReceive mod_id: 0x29, sub_id: 0x40, "
                   "payload: b'\\x01'");
    }
    EXPECT_EQ(host_frames(), before);
  }
  Whitebeet& wb = fresh_driver();
  control({"answer", "0x10", "0x41", "raw", "01", "100000"});
  LogCapture capture("Whitebeet", log::WARNING);
  std::atomic<bool> stopped{false};
  std::thread exchange([&] {
    try {
      wb._sendReceiveAck(0x10, 0x41, std::nullopt);
    } catch (const StopEvent&) {
      stopped = true;
    }
  });
  ASSERT_TRUE(wait_until([&] { return capture.messages().size() >= 3; }));
  wb.stop();
  exchange.join();
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace dcf::evse::whitebeet
