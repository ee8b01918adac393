// The reservation store on the persistent server of the Redis pair: the stored text, reading it
// back, the lookups and removals, and a value that does not decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ocpp16/handlers/reservations_handler.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16::testing {
namespace {

using toolbox::Json;

// Two clients work on the same server: rh goes through the store, while _ri reads and writes the
// hash as plain text. Each can therefore check what the other wrote, or plant what the store would
// not write itself.
class ReservationStoreTest : public ::testing::Test {
 protected:
  // The server is shared between tests, so each one has to start from an empty database.
  void SetUp() override { dcf::testing::RedisPair::get().flush_all(); }

  // The raw hash: field -> stored text.
  std::map<std::string, std::string> raw() const {
    std::map<std::string, std::string> found;
    // With conversion off the values stay as the stored text, so the exact spelling can be
    // compared.
    for (const auto& [field, value] : _ri.hgetall("OCPP:reservations", {.conversion = false})) {
      found[field.get<std::string>()] = value.get<std::string>();
    }
    return found;
  }
  void put_raw(std::string_view field, std::string_view text) const {
    _ri.hset("OCPP:reservations", field, Json(std::string(text)),
             redis_utils::ConversionOptions{.conversion = false});
  }
  // Also checks that each hash field equals the id inside its record, since removal by id relies
  // on the field.
  std::vector<std::int64_t> ids() const {
    std::vector<std::int64_t> found;
    for (const auto& [field, record] : rh.reservations()) {
      EXPECT_EQ(field, std::to_string(record.reservation_id));
      found.push_back(record.reservation_id);
    }
    // A Redis hash promises no order, so the ids are sorted before they are compared.
    std::sort(found.begin(), found.end());
    return found;
  }

  redis_utils::RedisInterface _ri{dcf::testing::RedisPair::get().persistent_socket()};
  ReservationsHandler rh{dcf::testing::RedisPair::get().persistent_socket()};
};

TEST_F(ReservationStoreTest, EmptyStoreAnswersNothingAndRemovesNothing) {
  EXPECT_TRUE(rh.reservations().empty());
  EXPECT_FALSE(rh.get_reservation_by_conn_id(1));
  EXPECT_FALSE(rh.get_conn_0_reservation_by_id_tag("T"));
  EXPECT_EQ(rh.num_conn_0_reservations(), 0);
  rh.remove_reservation_by_id(3);
  rh.remove_reservation_by_conn(1);
  EXPECT_TRUE(raw().empty());
}

TEST_F(ReservationStoreTest, StoredTextAndRoundTrip) {
  struct Case {
    ReservationData record;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{1, "2030-01-01T00:00:00Z", "TAG-1", 17, std::nullopt},
       R"({"connector_id": 1, "expiry_date": "2030-01-01T00:00:00Z", "id_tag": "TAG-1", )"
       R"("reservation_id": 17, "parent_id_tag": null})"},
      {{2, "2030-01-01T00:00:00+02:00", "Zo\xC3\xAB\xE2\x9C\x93\xF0\x9F\x94\x8C", 4, "P\xC3\xA4"},
       R"({"connector_id": 2, "expiry_date": "2030-01-01T00:00:00+02:00", )"
       R"("id_tag": "Zo\u00eb\u2713\ud83d\udd0c", "reservation_id": 4, "parent_id_tag": "P\u00e4"})"},
  };
  for (const Case& c : cases) {
    rh.add_reservation(c.record);
    const std::string field = std::to_string(c.record.reservation_id);
    EXPECT_EQ(raw().at(field), c.text);
    EXPECT_EQ(rh.get_reservation_by_conn_id(c.record.connector_id), c.record);
  }
  EXPECT_EQ(ReservationData({0, "d", "T", 4, std::nullopt}).repr(),
            "ReservationData(connector_id=0, expiry_date='d', id_tag='T', reservation_id=4, "
            "parent_id_tag=None)");
}

// The id is the hash field, so the second write overwrites the first, and the lookup for the old
// connector 1 finds nothing.
TEST_F(ReservationStoreTest, SameIdWrittenTwiceKeepsTheLaterOne) {
  rh.add_reservation({1, "2030-01-01T00:00:00Z", "A", 7, std::nullopt});
  const ReservationData later{2, "2031-01-01T00:00:00Z", "B", 7, "P"};
  rh.add_reservation(later);
  // Stops the test here on a wrong size, before element 0 is read.
  ASSERT_EQ(rh.reservations().size(), 1u);
  EXPECT_EQ(rh.reservations()[0].second, later);
  EXPECT_FALSE(rh.get_reservation_by_conn_id(1));
}

TEST_F(ReservationStoreTest, LookupsAndRemovalByConnector) {
  const std::string past = "2001-01-01T00:00:00Z";  // the store never reads the date
  rh.add_reservation({2, past, "A", 1, std::nullopt});
  // The store accepts two records for one connector. Which of them a lookup returns depends on the
  // hash order, so the check below allows either.
  rh.add_reservation({2, past, "B", 2, std::nullopt});
  rh.add_reservation({1, past, "T", 3, std::nullopt});
  rh.add_reservation({0, past, "C", 4, "T"});
  rh.add_reservation({0, past, "D", 5, std::nullopt});

  const auto on_2 = rh.get_reservation_by_conn_id(2);
  ASSERT_TRUE(on_2);
  EXPECT_TRUE(on_2->reservation_id == 1 || on_2->reservation_id == 2);
  EXPECT_EQ(rh.num_conn_0_reservations(), 2);
  // Station-wide records only, by id tag or parent, exact letter case.
  EXPECT_EQ(rh.get_conn_0_reservation_by_id_tag("T")->reservation_id, 4);
  // Record 5 has no parent and matches by its own tag.
  EXPECT_EQ(rh.get_conn_0_reservation_by_id_tag("D")->reservation_id, 5);
  EXPECT_FALSE(rh.get_conn_0_reservation_by_id_tag("t"));
  // Tag A is stored, but on connector 2, so the station-wide lookup passes over it.
  EXPECT_FALSE(rh.get_conn_0_reservation_by_id_tag("A"));

  // Removes both records of connector 2, not just the first one found.
  rh.remove_reservation_by_conn(2);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{3, 4, 5}));
  // An unknown id is ignored and the other records stay.
  rh.remove_reservation_by_id(99);
  rh.remove_reservation_by_id(4);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{3, 5}));
}

TEST_F(ReservationStoreTest, HitIsLoggedAtDebug) {
  dcf::testing::LogCapture cap("OCPP_ReservationsHandler");
  rh.add_reservation({1, "d", "T", 3, std::nullopt});
  // A miss writes no line, and neither does the add above.
  rh.get_reservation_by_conn_id(2);
  EXPECT_TRUE(cap.messages().empty());
  rh.get_reservation_by_conn_id(1);
  EXPECT_TRUE(
      cap.contains(log::DEBUG,
                   "get_reservation_by_conn_id| reservation: ReservationData(connector_id=1, "
                   "expiry_date='d', id_tag='T', reservation_id=3, parent_id_tag=None)"));
}

// Reads decode the whole hash, so one bad value fails them even when the wanted record is good.
// Removal by connector has to read first and fails too; adding and removing by id do not decode
// and still work.
TEST_F(ReservationStoreTest, UnreadableValueBreaksEveryReadUntilRemovedById) {
  // In turn: no JSON, not an object, a missing member, an unknown member, a connector given as
  // text, and a tag given as a number.
  const std::vector<std::string> bad = {
      "not json",
      "[1, 2]",
      R"({"connector_id": 1, "expiry_date": "d", "id_tag": "T"})",
      R"({"connector_id": 1, "expiry_date": "d", "id_tag": "T", "reservation_id": 8, "x": 1})",
      R"({"connector_id": "1", "expiry_date": "d", "id_tag": "T", "reservation_id": 8})",
      R"({"connector_id": 1, "expiry_date": "d", "id_tag": 5, "reservation_id": 8})",
  };
  // A good record on connector 1, so the lookups below throw because of the bad value and not for
  // lack of a match.
  rh.add_reservation({1, "d", "T", 3, std::nullopt});
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    put_raw("8", text);
    EXPECT_THROW(rh.reservations(), dcf::Error);
    EXPECT_THROW(rh.get_reservation_by_conn_id(1), dcf::Error);
    EXPECT_THROW(rh.num_conn_0_reservations(), dcf::Error);
    EXPECT_THROW(rh.get_conn_0_reservation_by_id_tag("T"), dcf::Error);
    EXPECT_THROW(rh.remove_reservation_by_conn(1), dcf::Error);
    rh.add_reservation({2, "d", "U", 9, std::nullopt});  // writes go on
    rh.remove_reservation_by_id(8);
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{3, 9}));
    // Leaves only record 3 for the next text.
    rh.remove_reservation_by_id(9);
  }
  // A record without its parent member reads as one without a parent.
  put_raw("8", R"({"connector_id": 1, "expiry_date": "d", "id_tag": "T", "reservation_id": 8})");
  EXPECT_EQ(rh.reservations().size(), 2u);
}

}  // namespace
}  // namespace dcf::ocpp16::testing
