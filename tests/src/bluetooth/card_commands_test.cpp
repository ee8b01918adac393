// The app's RFID card commands through the dispatcher, on the Redis pair with the RFID service
// reading the simulated reader chip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/clock.hpp"
#include "platform/sim/sim_control.hpp"
#include "rfid/handler.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/bluetooth/ble_world.hpp"

namespace {

using dcf::bluetooth::reply_text;
using dcf::morlan::bluetooth::testing::BleWorld;
using dcf::rfid::RfidHandler;
using dcf::testing::LogCapture;

constexpr const char* NO_CARD = "{'payload': 'User never passed RFID card!', 'status': 400}";
constexpr const char* OK = "{'payload': 'OK', 'status': 200}";

class BleCards : public ::testing::Test {
 protected:
  void SetUp() override {
    ble.reset();
    cards._reset_reg_mode();
    reader({"card", "clear"});
  }
  void TearDown() override { reader({"card", "clear"}); }

  static void reader(std::vector<std::string> args) {
    args.insert(args.begin(), {"model", "mfrc522"});
    dcf::platform::sim::control(std::getenv("DCF_SIM_DIR"), args);
  }
  std::string request(const std::string& name, const std::string& data = "",
                      const std::string& device_id = "DC0001") {
    return ble.request(name, device_id, data);
  }
  std::string set(const std::string& name, const std::string& data) {
    return ble.set(name, "DC0002", data);
  }
  // The stored name and time of a card; "" when it has no entry.
  std::string entry(const std::string& tag_id) {
    if (!cards.is_rfid_tag_registered(tag_id)) {
      return "";
    }
    const dcf::rfid::RfidTag tag = cards.fetch_tag(tag_id);
    return tag.tag_name.value_or("<none>") + " @ " +
           (tag.reg_timestamp ? dcf::rfid::format_reg_time(*tag.reg_timestamp) : "<none>");
  }
  std::string window_field(const char* field) {
    return ble.world.volatile_ri.hget("rfid:reg_mode", field, {.conversion = false})
        .get<std::string>();
  }

  BleWorld& ble = BleWorld::get();
  RfidHandler& cards = RfidHandler::instance();
};

TEST_F(BleCards, GetRfidListsTheRegistryAsTheAppReadsIt) {
  EXPECT_EQ(request("getrfid"), "[]");
  cards.register_rfid_tag_locally("Van", "04a1b2c3");
  EXPECT_EQ(request("getrfid"), "[('04a1b2c3', 'Van')]");
  cards.register_rfid_tag_locally("Office", "9f0e21d7");
  const std::string two = request("getrfid");
  EXPECT_TRUE(two == "[('04a1b2c3', 'Van'), ('9f0e21d7', 'Office')]" ||
              two == "[('9f0e21d7', 'Office'), ('04a1b2c3', 'Van')]")
      << two;
  // Whichever connector the request names.
  EXPECT_EQ(request("getrfid", "", "DC0002"), two);

  ble.reset();
  cards.register_rfid_tag_locally("Pat's van", "04a1b2c3");
  EXPECT_EQ(request("getrfid"), R"([('04a1b2c3', "Pat's van")])");
  cards.register_rfid_tag_locally(R"(Pat's "van")", "04a1b2c3");
  EXPECT_EQ(request("getrfid"), R"([('04a1b2c3', 'Pat\'s "van"')])");
}

TEST_F(BleCards, SetRfidWaitsForTheCardOrTheWindowsEnd) {
  // A card held to the reader: stored under the request's name, also when known before.
  cards.register_rfid_tag_locally("Old", "04a1b2c3");
  std::thread presenter([&] {
    ASSERT_TRUE(dcf::testing::wait_until([&] { return cards.reg_mode_enabled(); }));
    reader({"card", "place", "04a1b2c3"});
    const auto id = cards.read_tag(2.0);
    ASSERT_EQ(id, "04a1b2c3");
    cards._process_tag_read(*id);
  });
  EXPECT_EQ(request("setrfid", "Van"), OK);
  presenter.join();
  EXPECT_EQ(cards.fetch_tag("04a1b2c3").tag_name, "Van");
  EXPECT_FALSE(cards.reg_mode_enabled());
  reader({"card", "clear"});

  // No card: the 400 record once the window has passed, the window closed.
  dcf::platform::ManualClock manual;
  dcf::platform::ScopedClock scoped(manual);
  std::thread clock_mover([&] {
    ASSERT_TRUE(dcf::testing::wait_until([&] { return cards.reg_mode_enabled(); }));
    manual.advance(15.5);
  });
  EXPECT_EQ(request("setrfid", "Nobody"), NO_CARD);
  clock_mover.join();
  EXPECT_EQ(window_field("timeout"), "0");
  EXPECT_EQ(window_field("tag"), "null");
  EXPECT_FALSE(cards.is_rfid_tag_registered("04a1b2c3") &&
               cards.fetch_tag("04a1b2c3").tag_name == "Nobody");

  // No name: the same answer at once, no window opened.
  EXPECT_EQ(request("setrfid", ""), NO_CARD);
  EXPECT_EQ(window_field("timeout"), "0");
  EXPECT_EQ(window_field("tag"), "null");
}

TEST_F(BleCards, SetRfidBesideAnOpenWindowWaitsForThatWindow) {
  cards.enable_register_mode("Web");
  const std::optional<double> opened = cards.timeout_time();
  ASSERT_TRUE(opened.has_value());
  std::thread presenter([&] {
    // The app's request has extended the window and waits on it: the card gets the open
    // window's name.
    ASSERT_TRUE(dcf::testing::wait_until([&] { return cards.timeout_time() > opened; }));
    cards._process_tag_read("11223344");
  });
  EXPECT_EQ(request("setrfid", "App"), OK);
  presenter.join();
  EXPECT_EQ(cards.fetch_tag("11223344").tag_name, "Web");
}

TEST_F(BleCards, AddFullAndUnset) {
  dcf::platform::ManualClock manual;
  dcf::platform::ScopedClock scoped(manual);
  LogCapture add_log("AddFullRFIDSetHandler");
  const struct {
    const char* why;
    std::string value;
    std::string tag_id;
    std::string name;     // the entry's name afterwards, stamped now; "" when unchanged
    std::string outcome;  // of the set
    std::string warning;  // the warning line, "" for none
  } cases[] = {
      {"register", "Van;04a1b2c3", "04a1b2c3", "Van", "returned", ""},
      {"rename with a new time", "Office;04a1b2c3", "04a1b2c3", "Office", "returned", ""},
      {"no separator", "Van04a1b2c3", "04a1b2c3", "", "returned",
       "AddFullRFIDSetHandler| payload incorrect {'connector_id': 1, 'value': 'Van04a1b2c3'}"},
      {"empty", "", "04a1b2c3", "", "returned",
       "AddFullRFIDSetHandler| payload incorrect {'connector_id': 1, 'value': ''}"},
      {"two separators", "Van;04a1;b2c3", "04a1b2c3", "", "returned",
       "AddFullRFIDSetHandler| payload incorrect {'connector_id': 1, 'value': 'Van;04a1;b2c3'}"},
      {"no name", ";9f0e21d7", "9f0e21d7", "",
       "error: Cannot register tag RfidTag(tag_id='9f0e21d7', tag_name='', reg_timestamp=None) "
       "without a name",
       ""},
      {"a blank in the code", " Van ; 9f0e21d7", "9f0e21d7", "",
       "error: Invalid RFID tag id ' 9f0e21d7': a card id is 8, 14 or 20 hexadecimal digits", ""},
      {"a NUL in the code", std::string("Van;9f0e\0d7", 11), "9f0e21d7", "",
       "error: Invalid RFID tag id '9f0e\\x00d7': a card id is 8, 14 or 20 hexadecimal digits", ""},
      {"a line feed in the name", "Van\n[INFO]: forged;9f0e21d7", "9f0e21d7", "",
       "error: Not a card name: control characters and line or paragraph separators are not "
       "allowed.",
       ""},
      {"blanks in the name", " Big Van ;9f0e21d7", "9f0e21d7", " Big Van ", "returned", ""},
  };
  for (const auto& c : cases) {
    add_log.clear();
    manual.advance(60.0);
    const std::string before = entry(c.tag_id);
    EXPECT_EQ(set("addfullrfid", c.value), c.outcome) << c.why;
    EXPECT_EQ(entry(c.tag_id),
              c.name.empty()
                  ? before
                  : c.name + " @ " + dcf::rfid::format_reg_time(dcf::toolbox::local_now()))
        << c.why;
    EXPECT_EQ(add_log.contains(dcf::log::WARNING, c.warning), !c.warning.empty()) << c.why;
  }
  // A code with a blank is no code a card can have: nothing stored under " 9f0e21d7".
  EXPECT_FALSE(cards.is_rfid_tag_registered(" 9f0e21d7"));

  EXPECT_EQ(set("unsetrfid", "04a1\nb2c3"), "error: Not a card id: hexadecimal digits only.");
  EXPECT_EQ(set("unsetrfid", "04a1b2c3"), "returned");
  EXPECT_EQ(request("getrfid"), "[('9f0e21d7', ' Big Van ')]");
  EXPECT_EQ(set("unsetrfid", "0badcafe"), "error: Tag '0badcafe' is not registered");
  EXPECT_EQ(request("getrfid"), "[('9f0e21d7', ' Big Van ')]");
}

}  // namespace
