// The RFID card commands on the real RFID service and its registry on the Redis pair; cards are
// read as the reader thread hands them to the service.
#include "src/cloudiot/direct_methods/rfid_cards.hpp"

#include <functional>
#include <thread>

#include "platform/clock.hpp"
#include "rfid/handler.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/cloudiot/command_world.hpp"
#include "toolbox/repr.hpp"

namespace dcf::morlan::cloudiot::testing {
namespace {

using dcf::testing::LogCapture;

class RfidCards : public CommandTest {
 protected:
  void TearDown() override { rfid().stop_listeners(); }

  static rfid::RfidHandler& rfid() { return rfid::RfidHandler::instance(); }
  // The stored record of a card: {"tag_id", "tag_name", "reg_timestamp"}, or null.
  Json record(const std::string& id) const {
    Json fields;
    for (const auto& [key, value] :
         world.persistent_ri.hgetall("registered_rfid:" + id, {.conversion = false})) {
      fields[key.get<std::string>()] = value;
    }
    return fields;
  }
  static Json ok() { return answer("OK", 200); }

  AddFullRFIDMethodHandler add;
  GetRFIDMethodHandler get;
  UpdateRFIDMethodHandler update;
  SetRFIDMethodHandler set;
  UnsetRFIDMethodHandler unset;
};

TEST_F(RfidCards, ListAddReplaceUpdateAndRemove) {
  EXPECT_EQ(toolbox::dump_json(get.execute(Json::object(), 0)),
            R"({"payload": [], "status": 200})");

  EXPECT_EQ(add.execute({{"tag", "Workshop"}, {"rfid", "04a23b1c"}}, 0), ok());
  EXPECT_EQ(toolbox::dump_json(get.execute(Json::object(), 1)),
            R"({"payload": [["04a23b1c", "Workshop"]], "status": 200})");
  EXPECT_EQ(add.execute({{"tag", "Van"}, {"rfid", "11223344556677"}, {"extra", 1}}, 1), ok());
  // The reader gives ids in lower case: an id sent in capitals is kept in the form a card
  // matches.
  EXPECT_EQ(add.execute({{"tag", "Office"}, {"rfid", "A1B2C3D4"}}, 0), ok());
  EXPECT_EQ(record("a1b2c3d4")["tag_id"], "a1b2c3d4");

  // The same id again replaces the name and the time.
  world.persistent_ri.hset("registered_rfid:04a23b1c", {{"reg_timestamp", "2020-01-01 00:00:00"}});
  EXPECT_EQ(add.execute({{"tag", "Garage"}, {"rfid", "04a23b1c"}}, 1), ok());
  EXPECT_EQ(record("04a23b1c")["tag_name"], "Garage");
  EXPECT_NE(record("04a23b1c")["reg_timestamp"], "2020-01-01 00:00:00");

  // Listed in the registry's order, id then name, no time; the same through either connector.
  Json expected = Json::array();
  for (const rfid::RfidTag& tag : rfid().get_registered_tags()) {
    expected.push_back({tag.tag_id, *tag.tag_name});
  }
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(get.execute(Json::object(), 0), answer(expected, 200));
  EXPECT_EQ(get.execute({{"rfid", "x"}}, 1), answer(expected, 200));

  EXPECT_EQ(update.execute({{"tag", "Night shift"}, {"rfid", "11223344556677"}}, 0), ok());
  EXPECT_EQ(record("11223344556677")["tag_name"], "Night shift");
  EXPECT_EQ(record("11223344556677")["tag_id"], "11223344556677");

  // "unsetrfid" reads the id from "tag".
  EXPECT_EQ(unset.execute({{"tag", "04a23b1c"}, {"rfid", "a1b2c3d4"}}, 0), ok());
  EXPECT_TRUE(record("04a23b1c").is_null());
  EXPECT_FALSE(record("a1b2c3d4").is_null());
}

TEST_F(RfidCards, UnknownCardsAreAnswered400WithTheirLines) {
  LogCapture update_log("UpdateRFIDMethodHandler");
  LogCapture unset_log("UnsetRFIDMethodHandler");
  EXPECT_EQ(update.execute({{"tag", "Van"}, {"rfid", "deadbeef"}}, 0),
            answer("Rfid tag deadbeef is not registered", 400));
  EXPECT_TRUE(update_log.contains(log::ERROR,
                                  "Could not update rfid tag. Tag 'deadbeef' is not "
                                  "registered"));
  EXPECT_EQ(unset.execute({{"tag", "deadbeef"}}, 1), answer("Rfid tag was not registered", 400));
  EXPECT_TRUE(unset_log.contains(log::ERROR,
                                 "Could not unregister rfid tag. Tag 'deadbeef' is "
                                 "not registered"));
  EXPECT_TRUE(record("deadbeef").is_null());
}

TEST_F(RfidCards, PayloadFaultsChangeNothing) {
  const std::string long_name(129, 'n');
  const struct {
    std::reference_wrapper<dcf::cloudiot::DirectMethod> handler;
    Json payload;
    Json answer;
  } cases[] = {
      {add, {{"rfid", "04a23b1c"}}, answer("{'tag': ['Missing data for required field.']}", 400)},
      {add, {{"tag", "Van"}}, answer("{'rfid': ['Missing data for required field.']}", 400)},
      {add,
       {{"tag", 7}, {"rfid", nullptr}},
       answer("{'tag': ['Not a valid string.'], 'rfid': ['Field may not be null.']}", 400)},
      {add,
       {{"tag", long_name}, {"rfid", "04a23b1c"}},
       answer("{'tag': ['Not a card name: at most 128 characters.']}", 400)},
      {add,
       {{"tag", "Van"}, {"rfid", std::string(65, 'a')}},
       answer("{'rfid': ['Longer than maximum length 64.']}", 400)},
      // The service's own refusals.
      {add,
       {{"tag", ""}, {"rfid", "04a23b1c"}},
       answer("Cannot register tag RfidTag(tag_id='04a23b1c', tag_name='', reg_timestamp=None) "
              "without a name",
              400)},
      // Outside text that could forge a line or cut an error: refused where it enters.
      {add,
       {{"tag", "Van"}, {"rfid", "04a2 3b1c"}},
       answer("{'rfid': ['Not a card id: hexadecimal digits only.']}", 400)},
      {add,
       {{"tag", "Van"}, {"rfid", std::string("04a2\0b1c", 8)}},
       answer("{'rfid': ['Not a card id: hexadecimal digits only.']}", 400)},
      {add,
       {{"tag", "Van\n[INFO]: forged"}, {"rfid", "04a23b1c"}},
       answer("{'tag': ['Not a card name: control characters and line or paragraph separators are "
              "not allowed.']}",
              400)},
      {update,
       {{"tag", "Van\r"}, {"rfid", "04a23b1c"}},
       answer("{'tag': ['Not a card name: control characters and line or paragraph separators are "
              "not allowed.']}",
              400)},
      {set,
       {{"tag", "a\tb"}},
       answer("{'tag': ['Not a card name: control characters and line or paragraph separators are "
              "not allowed.']}",
              400)},
      {unset,
       {{"tag", "04a2;b1c"}},
       answer("{'tag': ['Not a card id: hexadecimal digits only.']}", 400)},
      // Still the service's own refusal: a hexadecimal code of no card's length.
      {add,
       {{"tag", "Van"}, {"rfid", "04a23b"}},
       answer("Invalid RFID tag id '04a23b': a card id is 8, 14 or 20 hexadecimal digits", 400)},
      {update,
       {{"rfid", "04a23b1c"}},
       answer("{'tag': ['Missing data for required field.']}", 400)},
      {update, {{"tag", "Van"}}, answer("{'rfid': ['Missing data for required field.']}", 400)},
      {set, Json::object(), answer("{'tag': ['Missing data for required field.']}", 400)},
      {set,
       {{"tag", ""}},
       answer("Invalid RFID registration name '': the name must not be empty or 'null'", 400)},
      {unset, {{"rfid", "04a23b1c"}}, answer("{'tag': ['Missing data for required field.']}", 400)},
      {unset, {{"tag", 4}}, answer("{'tag': ['Not a valid string.']}", 400)},
  };
  ASSERT_EQ(add.execute({{"tag", "Kept"}, {"rfid", "04a23b1c"}}, 0), ok());
  const Json before = record("04a23b1c");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler.get().class_name() + " " + c.payload.dump());
    EXPECT_EQ(c.handler.get().execute(c.payload, 0), c.answer);
    EXPECT_EQ(record("04a23b1c"), before);
    EXPECT_EQ(world.persistent_ri.keys("registered_rfid:*").size(), 1u);
    EXPECT_FALSE(rfid().reg_mode_enabled());
  }
}

TEST_F(RfidCards, SetWaitsForACardOrTheWindowsEnd) {
  // A card presented while the window is open gets the name.
  std::thread presenter([&] {
    ASSERT_TRUE(dcf::testing::wait_until([&] { return rfid().reg_mode_enabled(); }));
    rfid()._process_tag_read("04a23b1c");
  });
  EXPECT_EQ(set.execute({{"tag", "Workshop"}}, 1), ok());
  presenter.join();
  EXPECT_EQ(record("04a23b1c")["tag_name"], "Workshop");
  EXPECT_FALSE(rfid().reg_mode_enabled());

  // No card: the time-out text once the window's 15 s have passed, and the window closed.
  platform::ManualClock manual{1'700'000'000.0, 5000.0};
  platform::ScopedClock scoped{manual};
  LogCapture log("SetRFIDMethodHandler");
  std::thread clock_mover([&] {
    ASSERT_TRUE(dcf::testing::wait_until([&] { return rfid().reg_mode_enabled(); }));
    manual.advance(std::chrono::milliseconds(15'500));
  });
  EXPECT_EQ(set.execute({{"tag", "Nobody"}}, 0), answer("User never passed RFID card!", 400));
  clock_mover.join();
  EXPECT_FALSE(rfid().reg_mode_enabled());
  EXPECT_EQ(world.persistent_ri.keys("registered_rfid:*").size(), 1u);
  for (const auto& line : log.lines()) {
    EXPECT_LT(line.level, log::WARNING) << line.message;  // the handler logs no error of its own
  }
}

}  // namespace
}  // namespace dcf::morlan::cloudiot::testing
