// The AT layer with several threads: one exchange at a time, the modem-ready wait and the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "network/mobile/a7672e/basic_commands.hpp"
#include "network/mobile/at_command.hpp"
#include "tests/network_mobile/modem_sim.hpp"
#include "toolbox/errors.hpp"

namespace dcf::network::mobile {
namespace {

using a7672e::ATCommand;
using a7672e::ATICommand;
using a7672e::CSQCommand;
using testing::ModemSim;
using namespace std::chrono_literals;

// Patience for what must happen at once (a loaded machine may be slow).
constexpr auto PATIENCE = 20s;

struct AtThreadsTest : ::testing::Test {
  ModemSim sim;
};

TEST_F(AtThreadsTest, TheModemNeverSeesASecondCommandBeforeTheFirstAnswerEnded) {
  // Answers that take a while, so that the two threads overlap.
  sim.answer("AT+CSQ", {{"delay_s", 0.02}, {"lines", {"+CSQ: 20,99", "OK"}}});
  sim.answer("ATI", {{"steps", {{{"line", "IMEI: 1"}}, {{"delay_s", 0.02}}, {{"line", "OK"}}}}});
  auto first = std::async(std::launch::async, [] {
    for (int i = 0; i < 10; ++i) {
      CSQCommand().execute({.timeout = 5});
    }
  });
  auto second = std::async(std::launch::async, [] {
    for (int i = 0; i < 10; ++i) {
      ATICommand().execute({.timeout = 5});
    }
  });
  first.get();
  second.get();
  sim.wait_received(20);
  bool open = false;
  int commands = 0;
  for (const std::string& line : sim.trace()) {
    if (line.starts_with("in AT")) {
      EXPECT_FALSE(open) << "a command while an answer was open";
      open = true;
      ++commands;
    } else if (line.starts_with("out ") && line.ends_with("OK\\r\\n")) {
      open = false;
    }
  }
  EXPECT_EQ(commands, 20);
}

TEST_F(AtThreadsTest, AWaitForTheModemHoldsNoLockAndIsBoundedByTheTimeOut) {
  sim.ready().clear();
  auto waiting = std::async(std::launch::async, [] { ATCommand().execute({.timeout = 30}); });
  // A boot-time command passes while the other waits.
  ATCommand().execute({.timeout = 5, .skip_dev_init_check = true});
  EXPECT_EQ(sim.wait_received(1), (std::vector<std::string>{"AT"}));
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  sim.ready().set();
  ASSERT_EQ(waiting.wait_for(PATIENCE), std::future_status::ready);
  waiting.get();
  EXPECT_EQ(sim.wait_received(2).size(), 2u);

  // Never ready: the command fails after its own time-out, without touching the port.
  sim.ready().clear();
  try {
    ATCommand().execute({.timeout = 0.3});
    FAIL() << "no error";
  } catch (const ATCommandException& e) {
    EXPECT_STREQ(e.what(), "");
    EXPECT_TRUE(testing::caused_by<dcf::TimeoutError>(e));
  }
  EXPECT_EQ(sim.received().size(), 2u);
}

TEST_F(AtThreadsTest, AStopEndsTheReadyWaitAndTheReadAtOnce) {
  sim.ready().clear();
  sim.answer("AT+CSQ", {{"silent", true}});
  auto waiting_ready =
      std::async(std::launch::async, [] { ATCommand().execute({.timeout = 600}); });
  auto reading = std::async(std::launch::async, [] {
    CSQCommand().execute({.timeout = 600, .skip_dev_init_check = true});
  });
  ASSERT_EQ(sim.wait_received(1), (std::vector<std::string>{"AT+CSQ"}));
  LayerStop::request();
  for (auto* future : {&waiting_ready, &reading}) {
    ASSERT_EQ(future->wait_for(PATIENCE), std::future_status::ready);
    try {
      future->get();
      ADD_FAILURE() << "no error";
    } catch (const ATCommandException& e) {
      EXPECT_TRUE(testing::caused_by<ModemStopped>(e));
    }
  }
  // Nothing reaches the modem after the stop.
  EXPECT_THROW(ATCommand().execute({.timeout = 5, .skip_dev_init_check = true}),
               ATCommandException);
  EXPECT_EQ(sim.received().size(), 1u);
}

}  // namespace
}  // namespace dcf::network::mobile
