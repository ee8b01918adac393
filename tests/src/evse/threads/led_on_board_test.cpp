/*
 * Runs the LED controller through the STM32 driver against the simulated board and compares the
 * bytes that arrive on the SPI bus. The table test makes single passes and looks at the one write
 * each may add; the other test starts the loop and follows caching, a refusing board and a card
 * blink. The bus trace grows for the whole test, so expectations are counts relative to an earlier
 * point or the last entries. Settings reach the authorisation in the background, which is why they
 * are changed through a helper that waits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/authorization/authorization.hpp"
#include "src/evse/threads/led_controller.hpp"
#include "tests/fixtures/connector.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/src/evse/charging_store.hpp"

namespace dcf::evse::threads {
namespace {

using dcf::testing::wait_until;
using Lines = std::vector<std::string>;

constexpr double A = 12, B = 9, C = 6, D = 3;

// Connector, drivers, charge, flags and stop event come from the base fixture; this class adds the
// update status and the controller.
class LedOnBoardTest : public dcf::testing::ConnectorTest {
 protected:
  // The controller uses the base fixture's drivers, so it is destroyed before them.
  void TearDown() override {
    led.reset();
    ConnectorTest::TearDown();
  }

  void make_controller() {
    // The old listener has to go first, as the wait below expects exactly one subscriber.
    led.reset();
    led = std::make_unique<LedController>(conn_id, *whitebeet, *spi_stm32, *charge, fw, stop_event);
    ASSERT_TRUE(wait_until([] { return tag_listeners() == 1; }));
  }
  // The reply is the channel name followed by its subscriber count.
  static int tag_listeners() {
    return testing::volatile_server()
        .client()
        .execute_command({"PUBSUB", "NUMSUB", "rfid:tags"})[1]
        .get<int>();
  }
  // The setting is inverted: a free charger is one with rfid_enable at 0. The wait ends at once if
  // the wanted state already holds, so by itself a call does not prove that a recent change has
  // arrived.
  static void free_charger(bool free) {
    testing::charging_store().set_config("RFID", "rfid_enable", free ? 0 : 1);
    ASSERT_TRUE(wait_until(
        [&] { return authorization::Authorization::instance().is_free_charger() == free; }));
  }
  // The LED commands the board received, as "<colour> <pattern> <argument>" bytes in hex.
  Lines led_writes() const {
    Lines out;
    for (const std::string& line : sim.trace_lines()) {
      std::istringstream in(line);
      std::string stamp, device, kind, bytes;
      in >> stamp >> device >> kind >> bytes;
      // The prefix takes ten hex digits; colour, pattern and argument follow with two each, hence
      // the minimum of 16. For example 222c05000604022a becomes "04 02 2a", the blue charge
      // display with 0x2a = 42.
      if (device == "spi0.0" && kind == "write" && bytes.starts_with("222c050006") &&
          bytes.size() >= 16) {
        out.push_back(bytes.substr(10, 2) + " " + bytes.substr(12, 2) + " " + bytes.substr(14, 2));
      }
    }
    return out;
  }

  whitebeet::FirmwareUpdateStatus fw;
  std::unique_ptr<LedController> led;
};

// Every row of the table, as the board receives it: colour, pattern and argument bytes.
TEST_F(LedOnBoardTest, EachRowOfTheTable) {
  struct Case {
    std::string name;
    std::optional<double> cp;
    // Without a value the pass must write nothing to the board.
    std::optional<std::string> received;
    bool authorised = false;
    bool locked = false;
    bool started = false;
    std::optional<int> soc;
    int max_soc = 100;
    std::optional<int> progress;
    bool emergency = false;
  };
  // In "05 02 25" the bytes are yellow, the charge pattern and 0x25 = 37, the update's progress,
  // although the row also has an emergency and a SoC of 42. "06 01 05" is red, blinking, with
  // argument 5.
  const std::vector<Case> cases{
      {"1 update", C, "05 02 25", true, false, true, 42, 100, 37, true},
      {"2 emergency", A, "06 01 05", true, false, false, {}, 100, {}, true},
      {"3 A locked", A, "05 00 00", true, true},
      {"4 A authorised", A, "03 00 00", true},
      {"5 A not authorised", A, "02 00 05", false},
      {"6 B locked", B, "05 00 00", false, true},
      {"7 B not started, not authorised", B, "02 00 05", false},
      {"8 B SoC reached", B, "05 00 00", false, false, true, 80, 80},
      {"9 B below max", B, "01 00 00", false, false, true, 50, 100},
      {"10 C max below 100", C, "05 02 2a", false, false, true, 42, 90},
      {"11 C max 100", C, "04 02 2a", false, false, true, 42, 100},
      {"12 D", D, std::nullopt},
      {"12 no pilot", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flags->reset();
    charge->reset();
    testing::charging_store().set_config("BASIC", "locked", c.locked ? 1 : 0, conn_id);
    testing::charging_store().set_config("BASIC", "max_soc", c.max_soc, conn_id);
    // The authorisation follows both settings through the change listener, in order: once it
    // shows the free-charger setting toggled twice, it holds the lock setting too.
    free_charger(!c.authorised);
    // The opposite value was set first, so this wait can only be satisfied by the new change and
    // not by a state left over from the previous row.
    free_charger(c.authorised);
    fw.in_progress = c.progress.has_value();
    fw.progress = c.progress.value_or(0);
    if (c.cp) {
      charge->set_control_pilot(*c.cp);
    }
    if (c.started) {
      charge->start();
    }
    if (c.soc) {
      charge->soc(*c.soc);
    }
    flags->evse_emergency_stop(c.emergency);
    make_controller();
    // The trace still holds the writes of earlier rows, so the pass is judged by what it adds.
    const size_t before = led_writes().size();

    led->_do();

    const Lines writes = led_writes();
    if (c.received) {
      // Fatal, because the next line reads the last entry and would otherwise look at an older row
      // or an empty list.
      ASSERT_EQ(writes.size(), before + 1);
      EXPECT_EQ(writes.back(), *c.received);
    } else {
      EXPECT_EQ(writes.size(), before);
    }
  }
}

TEST_F(LedOnBoardTest, TheRunningControllerSendsChangesOnlyAndBlinksOnCardReads) {
  charge->set_control_pilot(C);
  charge->soc(42);
  make_controller();
  led->start();
  // Blue, charge pattern, 0x2a = 42.
  const std::string charging = "04 02 2a";
  ASSERT_TRUE(wait_until([&] { return led_writes() == Lines{charging}; }));
  // Unchanged over several cycles: nothing more on the bus.
  EXPECT_TRUE(holds_for([&] { return led_writes().size() == 1; }, std::chrono::milliseconds(1600)));
  // Asks the board for the state it holds, so the command was not just seen on the bus but also
  // taken over.
  EXPECT_EQ(board({"get", "led"}), "04022a");

  // An emptied cache sends the same command once more.
  led->reset_cache();
  ASSERT_TRUE(wait_until([&] { return led_writes().size() == 2; }));
  EXPECT_TRUE(holds_for([&] { return led_writes().size() == 2; }));

  // A refusing board gets the new command every cycle until it takes it.
  set_reply_status(1);
  // Changed only after the board has begun to refuse; the other way round the first command for 43
  // could still be accepted.
  charge->soc(43);
  // Two writes came before, so four means that the refused command has been tried at least twice.
  ASSERT_TRUE(wait_until([&] { return led_writes().size() >= 4; }));
  set_reply_status(0);
  // How many retries went out depends on timing. The count is therefore taken anew until it stays
  // still for a while, and serves as the base for the card read below.
  size_t settled = 0;
  ASSERT_TRUE(wait_until([&] {
    settled = led_writes().size();
    return holds_for([&] { return led_writes().size() == settled; });
  }));
  // 0x2b = 43, the value the board had refused before.
  EXPECT_EQ(led_writes().back(), "04 02 2b");

  // A card of the station: green blink for a second, then the charge display again.
  testing::volatile_server().publish(
      "rfid:tags", toolbox::Json{{"tag_id", "04a23b1c"}, {"registered", false}, {"local", true}});
  // One write for the blink and one for the display that returns after it.
  ASSERT_TRUE(wait_until([&] { return led_writes().size() == settled + 2; }));
  const Lines writes = led_writes();
  EXPECT_EQ(Lines(writes.end() - 2, writes.end()), (Lines{"01 01 01", "04 02 2b"}));
  stop_event.set();
  led->join();
  // The controller has not been destroyed yet, so the stop event alone ended its tag subscription.
  EXPECT_TRUE(wait_until([] { return tag_listeners() == 0; }));
}

}  // namespace
}  // namespace dcf::evse::threads
