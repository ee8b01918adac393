#include "rfid/rfidtag.hpp"

#include <gtest/gtest.h>

#include "log/log_handler.hpp"
#include "redis_utils/redis_interface.hpp"
#include "rfid/tag_registry.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/errors.hpp"

namespace dcf::rfid {
namespace {

using namespace std::chrono;
using toolbox::Json;

toolbox::DateTime local(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return {local_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us},
          std::nullopt};
}

TEST(RfidTagRecord, DictionaryAndPrintedForms) {
  const RfidTag tag("a1b2c3d4", "Workshop card", local(2024, 5, 1, 10, 20, 30, 999999));
  EXPECT_EQ(tag._datetime_fmt, "%Y-%m-%d %H:%M:%S");
  EXPECT_EQ(
      tag.to_dict().dump(),
      R"({"tag_id":"a1b2c3d4","tag_name":"Workshop card","reg_timestamp":"2024-05-01 10:20:30"})");
  EXPECT_EQ(RfidTag::from_dict(tag.to_dict()),
            RfidTag("a1b2c3d4", "Workshop card", local(2024, 5, 1, 10, 20, 30)));
  EXPECT_EQ(tag.repr(),
            "RfidTag(tag_id='a1b2c3d4', tag_name='Workshop card', "
            "reg_timestamp=2024-05-01 10:20:30.999999)");
  EXPECT_EQ(RfidTag("it's").repr(), "RfidTag(tag_id=\"it's\", tag_name=None, reg_timestamp=None)");

  const RfidTag bare = RfidTag::from_dict(R"({"tag_id": "01", "reg_timestamp": ""})"_json);
  EXPECT_EQ(bare, RfidTag("01"));
  EXPECT_EQ(bare.to_dict().dump(), R"({"tag_id":"01","tag_name":null,"reg_timestamp":null})");

  EXPECT_THROW(RfidTag::from_dict(R"({"tag_name": "x"})"_json), TypeError);
  EXPECT_THROW(RfidTag::from_dict(R"({"tag_id": "x", "_datetime_fmt": "%Y"})"_json), TypeError);
  EXPECT_THROW(RfidTag::from_dict(R"({"tag_id": 12})"_json), TypeError);
  for (const char* bad : {"2024-05-01T10:20:30", "2024-02-30 10:20:30", "2024-05-01 10:20",
                          "2024-05-01 24:00:00", "2024-05-01 10:20:30.5"}) {
    try {
      RfidTag::from_dict(Json{{"tag_id", "x"}, {"reg_timestamp", bad}});
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(),
                "time data '" + std::string(bad) + "' does not match format '%Y-%m-%d %H:%M:%S'");
    }
  }
}

TEST(TagRegistry, FetchesStoredTexts) {
  auto& pair = dcf::testing::RedisPair::get();
  pair.flush_all();
  const redis_utils::RedisInterface persistent(pair.persistent_socket());
  log::LogHandler::instance().get_logger("RfidHandler");  // made before the capture sets its level
  dcf::testing::LogCapture log("RfidHandler");

  persistent.hset(
      "registered_rfid:12345678",
      Json{{"tag_id", "12345678"}, {"tag_name", "1e2"}, {"reg_timestamp", "2024-05-01 10:20:30"}});
  EXPECT_EQ(fetch_tag(persistent, "12345678"),
            RfidTag("12345678", "1e2", local(2024, 5, 1, 10, 20, 30)));
  EXPECT_TRUE(log.contains(dcf::log::DEBUG, "Fetching registered tag '12345678'"));

  persistent.hset("registered_rfid:ab",
                  Json{{"tag_id", "ab"}, {"tag_name", nullptr}, {"reg_timestamp", nullptr}});
  EXPECT_EQ(fetch_tag(persistent, "ab"), RfidTag("ab"));
  // An id in another case is the card of its stored form.
  EXPECT_EQ(fetch_tag(persistent, "AB"), RfidTag("ab"));

  try {
    fetch_tag(persistent, "CD");
    ADD_FAILURE() << "found";
  } catch (const RfidTagNotFound& e) {
    EXPECT_STREQ(e.what(), "Tag 'CD' is not registered");
  }
}

}  // namespace
}  // namespace dcf::rfid
