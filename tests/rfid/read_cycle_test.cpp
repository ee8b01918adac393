#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/handler.hpp"
#include "platform/clock.hpp"
#include "redis_utils/redis_interface.hpp"
#include "rfid/handler.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/rfid/service_fixture.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::rfid {
namespace {

using dcf::testing::RedisPair;

class ReadCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    testing::ServiceWorld::get();
    RedisPair::get().flush_all();
    toolbox::Singleton<RfidHandler>::reset_instances();
    RfidHandler::initialize(testing::factory_spi(), testing::factory_gpio());
    handler = &RfidHandler::instance();
    control({"card", "clear"});
    control({"noise", "off"});
    sub.subscribe(TAG_CHANNEL);
    const auto confirmation = sub.get_message(5.0);
    ASSERT_TRUE(confirmation && confirmation->type == "subscribe");
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }

  static void control(std::vector<std::string> args) {
    args.insert(args.begin(), {"model", "mfrc522"});
    testing::ServiceWorld::get().control(args);
  }
  // The next announcement's text, or "" when none came.
  std::string announcement(double wait = 2.0) {
    const auto message = sub.get_message(wait);
    return message ? message->data : std::string();
  }
  // The stored registry entry as raw field texts, in the server's order.
  std::vector<std::pair<std::string, std::string>> entry(const std::string& tag_id) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] :
         persistent.hgetall("registered_rfid:" + tag_id, {.conversion = false})) {
      out.emplace_back(name.get<std::string>(), value.get<std::string>());
    }
    return out;
  }
  void open_window(double until, const std::string& name) {
    const std::string until_text = toolbox::format_float(until);
    volatile_ri.client().command({"HSET", "rfid:reg_mode", "timeout", until_text, "tag", name});
  }

  RfidHandler* handler = nullptr;
  redis_utils::RedisInterface volatile_ri{RedisPair::get().volatile_socket()};
  redis_utils::RedisInterface persistent{RedisPair::get().persistent_socket()};
  redis_utils::PubSub sub = volatile_ri.pubsub();
};

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST_F(ReadCycle, IdentifiersOfFourSevenAndTenByteCards) {
  // Two ten-byte cards of one batch differ only in their last bytes, which the third cascade
  // level carries.
  for (const char* uid :
       {"04a10bff", "04123456789abc", "0488a1b2c3d4e5f60708", "0488a1b2c3d4e5f6070b", "A0B1C2D3"}) {
    control({"card", "clear"});
    control({"card", "place", uid});
    EXPECT_EQ(handler->read_tag(1), toolbox::lower(uid)) << uid;
  }
  control({"card", "clear"});
  EXPECT_EQ(handler->read_tag(0.3), std::nullopt);
}

TEST_F(ReadCycle, AnnouncementsAndRegistryRows) {
  platform::ManualClock manual;  // wall and monotonic time move only when the test says
  platform::ScopedClock scoped(manual);
  auto stamp = [] { return format_reg_time(toolbox::local_now()); };
  for (const std::string id : {"04a23b1c", "04123456789abc"}) {
    RedisPair::get().flush_all();
    handler->_reset_reg_mode();
    manual.advance(10.0);  // past any duplicate window of the last row

    // Window open: stored under the window's name, the window closed in the same step.
    open_window(manual.monotonic() + 15, "Workshop");
    handler->_process_tag_read(id);
    EXPECT_EQ(announcement(), R"({"tag_id": ")" + id + R"(", "registered": true, "local": true})");
    EXPECT_EQ(entry(id),
              (Fields{{"tag_id", id}, {"tag_name", "Workshop"}, {"reg_timestamp", stamp()}}));
    EXPECT_EQ(volatile_ri.hget("rfid:reg_mode", "timeout", {.conversion = false}), "0");

    // Registered, window closed: the registry is not touched.
    manual.advance(5.0);
    handler->_process_tag_read(id);
    EXPECT_EQ(announcement(), R"({"tag_id": ")" + id + R"(", "registered": false, "local": true})");

    // Duplicate within 3 s: nothing.
    manual.advance(2.9);
    handler->_process_tag_read(id);
    EXPECT_EQ(announcement(0.3), "");

    // Neither registered nor in the automatic period.
    const std::string other = id == "04a23b1c" ? "11223344" : "11223344556677";
    handler->_process_tag_read(other);
    EXPECT_EQ(announcement(),
              R"({"tag_id": ")" + other + R"(", "registered": false, "local": false})");
    EXPECT_TRUE(entry(other).empty());

    // Two cards alternating: each read is announced.
    handler->_process_tag_read(id);
    EXPECT_EQ(announcement(), R"({"tag_id": ")" + id + R"(", "registered": false, "local": true})");

    // Automatic period: stored as "fab-<id>", announced as not local.
    handler->set_auto_reg_deadline({toolbox::local_now().clock + std::chrono::hours(24), {}});
    handler->_process_tag_read(other);
    EXPECT_EQ(announcement(),
              R"({"tag_id": ")" + other + R"(", "registered": false, "local": false})");
    EXPECT_EQ(
        entry(other),
        (Fields{{"tag_id", other}, {"tag_name", "fab-" + other}, {"reg_timestamp", stamp()}}));
  }
}

TEST_F(ReadCycle, RegistryEdgeCases) {
  handler->register_rfid_tag_locally("1e2", "12345678");
  const RfidTag tag = handler->fetch_tag("12345678");
  EXPECT_EQ(tag.tag_id, "12345678");
  EXPECT_EQ(tag.tag_name, "1e2");
  EXPECT_TRUE(handler->is_rfid_tag_registered("12345678"));
  EXPECT_FALSE(handler->is_rfid_tag_registered("1234*"));
  ASSERT_EQ(handler->get_registered_tags().size(), 1u);

  handler->update_registered_tag("007", "12345678");
  EXPECT_EQ(handler->fetch_tag("12345678").tag_name, "007");
  EXPECT_THROW(handler->update_registered_tag("x", "99999999"), RfidTagNotFound);
  EXPECT_THROW(handler->update_registered_tag("", "12345678"), dcf::ValueError);
  RfidTag nameless{"abcdef01"};
  try {
    handler->register_tag(nameless);
    ADD_FAILURE();
  } catch (const dcf::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot register tag RfidTag(tag_id='abcdef01', tag_name=None, "
                 "reg_timestamp=None) without a name");
  }
  // Ids are kept as a read gives them (lower-case, 8, 14 or 20 hexadecimal digits), and every
  // operation takes an id in that form, whatever its case.
  handler->register_rfid_tag_locally("Fleet", "0488A1B2C3D4E5F60708");
  EXPECT_EQ(handler->fetch_tag("0488a1b2c3d4e5f60708").tag_name, "Fleet");
  EXPECT_EQ(handler->fetch_tag("0488A1B2C3D4E5F60708").tag_id, "0488a1b2c3d4e5f60708");
  EXPECT_TRUE(handler->is_rfid_tag_registered("0488A1B2C3D4E5F60708"));
  handler->update_registered_tag("Fleet 2", "0488a1B2c3D4e5F60708");
  EXPECT_EQ(handler->fetch_tag("0488a1b2c3d4e5f60708").tag_name, "Fleet 2");
  for (const std::string& bad : std::vector<std::string>{
           "", "zz", "*", "1234567", "123456789", "12345678 ", std::string(80, '1'), "0x123456"}) {
    RfidTag tag{bad, "Bad"};
    EXPECT_THROW(handler->register_tag(tag), dcf::ValueError) << bad;
  }
  EXPECT_EQ(handler->get_registered_tags().size(), 2u);
  handler->unregister_rfid_tag_locally("0488A1B2C3D4E5F60708");
  EXPECT_FALSE(handler->is_rfid_tag_registered("0488a1b2c3d4e5f60708"));

  handler->unregister_rfid_tag_locally("12345678");
  try {
    handler->unregister_rfid_tag_locally("12345678");
    ADD_FAILURE();
  } catch (const RfidTagNotFound& e) {
    EXPECT_STREQ(e.what(), "Tag '12345678' is not registered");
  }
  EXPECT_TRUE(handler->get_registered_tags().empty());

  // The automatic period: a deadline of the past or none is over.
  EXPECT_FALSE(handler->automatic_registration_enabled());
  handler->set_auto_reg_deadline({toolbox::local_now().clock - std::chrono::seconds(1), {}});
  EXPECT_FALSE(handler->automatic_registration_enabled());
  handler->set_auto_reg_deadline({toolbox::local_now().clock + std::chrono::seconds(60), {}});
  EXPECT_TRUE(handler->automatic_registration_enabled());
}

// Every operation that stores a name refuses one no card may have before it logs or stores
// anything: the same rule whichever entry the name came through.
TEST_F(ReadCycle, EveryWayOfStoringANameTakesTheCardNameRule) {
  const std::string e_acute = "\xc3\xa9";
  std::string long_accented;
  for (int i = 0; i < 128; ++i) {
    long_accented += e_acute;
  }
  const struct {
    std::string name;
    bool accepted;
  } names[] = {
      {std::string(128, 'n'), true},
      {long_accented, true},  // 128 characters in 256 bytes
      {std::string(129, 'n'), false},
      {long_accented + e_acute, false},
      {"Van\nforged", false},
      {"Van\xe2\x80\xa8"
       "forged",
       false},
      {"Van\xe2\x80\xa9"
       "forged",
       false},
      {"Van\xc2\x85"
       "forged",
       false},
      {"Van\x7f", false},
  };
  dcf::testing::LogCapture log("RfidHandler");
  handler->register_rfid_tag_locally("Kept", "0a0b0c0d");
  for (const auto& c : names) {
    SCOPED_TRACE(toolbox::py_repr_str(c.name.substr(0, 20)) + " of " +
                 std::to_string(c.name.size()) + " bytes");
    log.clear();
    const Fields before = entry("0a0b0c0d");
    RfidTag tag{"01020304", c.name};
    const std::vector<std::function<void()>> stores = {
        [&] { handler->register_tag(tag); },
        [&] { handler->register_rfid_tag_locally(c.name, "05060708"); },
        [&] { handler->update_registered_tag(c.name, "0a0b0c0d"); },
        [&] { handler->enable_register_mode(c.name); },
    };
    for (const auto& store : stores) {
      if (c.accepted) {
        EXPECT_NO_THROW(store());
      } else {
        EXPECT_THROW(store(), dcf::ValueError);
      }
    }
    if (c.accepted) {
      EXPECT_EQ(handler->fetch_tag("05060708").tag_name, c.name);
      EXPECT_EQ(handler->fetch_tag("0a0b0c0d").tag_name, c.name);
      EXPECT_TRUE(handler->reg_mode_enabled());
      handler->_reset_reg_mode();
      handler->stop_listeners();  // the window's own waiting thread
      handler->unregister_rfid_tag_locally("01020304");
      handler->unregister_rfid_tag_locally("05060708");
      continue;
    }
    EXPECT_FALSE(handler->is_rfid_tag_registered("01020304"));
    EXPECT_FALSE(handler->is_rfid_tag_registered("05060708"));
    EXPECT_EQ(entry("0a0b0c0d"), before);
    EXPECT_FALSE(handler->reg_mode_enabled());
    for (const std::string& line : log.messages()) {
      EXPECT_EQ(line.find("forged"), std::string::npos) << line;
      EXPECT_LT(line.size(), 200u);
    }
  }
}

}  // namespace
}  // namespace dcf::rfid
