// The Reservation profile of the real charge point on the Redis pair, with the recording charger
// adapter: ReserveNow's tests in their order, CancelReservation, the reservation checks and the
// end of a reservation at its expiry date on a manual clock.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config_store_fixture.hpp"
#include "ocpp/v16/call.hpp"
#include "ocpp16/charge_point.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/log_capture.hpp"

namespace dcf::ocpp16::testing {
namespace {

namespace asio = boost::asio;
using ocpp::v16::ReservationStatus;
using S = ConnectorState;

// The manual clock's start, 1'700'000'000 s.
constexpr const char* NOW = "2023-11-14T22:13:20Z";
// Far enough ahead of the manual clock that no test reaches it.
constexpr const char* LATER = "2030-01-01T00:00:00Z";
// One second before the clock's start, the closest date in whole seconds that counts as past.
constexpr const char* PAST = "2023-11-14T22:13:19Z";

// Connector states come from the adapter through set_state, time from the manual clock, and
// reservations from the Redis hash. A test sets these three and then asks the profile, whose own
// log lines cap collects. Reservations can be planted through store(), which skips the checks that
// on_reserve_now makes.
class ReservationTest : public ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    cp = make_charge_point(loop.get_executor(), ca);
  }
  // The charge point goes first, while the loop and the adapter it was built with still exist.
  void TearDown() override { cp.reset(); }

  // The reference points into cp and is valid only as long as cp lives.
  Reservation& res() { return *cp->reservation; }
  ReservationsHandler& store() { return res().store(); }

  // Field -> stored text of the hash.
  std::map<std::string, std::string> raw() const {
    std::map<std::string, std::string> found;
    for (const auto& [field, value] : _ri.hgetall("OCPP:reservations", {.conversion = false})) {
      found[field.get<std::string>()] = value.get<std::string>();
    }
    return found;
  }
  // Deletes only the reservations hash, so everything else in the database stays as the fixture
  // set it up.
  void flush() const { _ri.delete_(toolbox::Json("OCPP:reservations")); }
  // Expected text comes from the record's own serialiser, so a comparison checks which records are
  // stored, not how they are spelled.
  static std::string text_of(const ReservationData& record) {
    return toolbox::dump_json(record.to_json());
  }
  std::vector<std::string> lines_at(int level) const {
    std::vector<std::string> found;
    for (const auto& line : cap.lines()) {
      if (line.level == level) {
        found.push_back(line.message);
      }
    }
    return found;
  }

  platform::ManualClock clock;
  // Refers to clock and is therefore declared after it, so that it is destroyed first.
  platform::ScopedClock scoped_clock{clock};
  asio::io_context loop;
  dcf::testing::RecordingChargerAdapter ca{2};
  std::unique_ptr<ChargePoint> cp;
  dcf::testing::LogCapture cap{"OCPP_Reservation"};
};

// Each refusal gives one error line and leaves the store as it was. The first row has both a past
// date and a bad connector and gets the date's error, which fixes the order of those two checks.
TEST_F(ReservationTest, ReserveNowTable) {
  struct Case {
    std::string name;
    std::map<std::int64_t, S> states;
    std::vector<ReservationData> stored;  // before the request
    ocpp::v16::call::ReserveNowPayload request;
    ReservationStatus status;
    std::string error;                   // the one error line, none when accepted
    std::vector<ReservationData> after;  // the whole store afterwards, by reservation id
  };
  // Both records carry id 5 and differ only in the connector, so one row can renew a reservation
  // and another can move it.
  const ReservationData on_1{1, LATER, "OLD", 5, std::nullopt};
  const ReservationData on_2{2, LATER, "OLD", 5, std::nullopt};
  // Planted directly in the store. The request that follows has to drop it, otherwise connector 1
  // would count as occupied for id 6.
  const ReservationData expired_on_1{1, PAST, "OLD", 5, std::nullopt};
  using R = ocpp::v16::call::ReserveNowPayload;
  const std::string c = "on_reserve_now| connector_id ";
  // Connectors 1 to 2 are valid, so 0, 3 and -1 are out of range. An unknown state is answered as
  // unavailable. A date equal to the clock is not yet past and is accepted. A request with the id
  // already stored replaces that record, even from another connector, while a different id on a
  // reserved connector is occupied.
  const std::vector<Case> cases = {
      {"expiry first",
       {},
       {},
       R(0, PAST, "T", 1),
       ReservationStatus::rejected,
       "on_reserve_now| expiry_date " + std::string(PAST) + " is in the past",
       {}},
      {"connector 0",
       {},
       {},
       R(0, LATER, "T", 1),
       ReservationStatus::rejected,
       c + "0 is out of range",
       {}},
      {"connector n + 1",
       {},
       {},
       R(3, LATER, "T", 1),
       ReservationStatus::rejected,
       c + "3 is out of range",
       {}},
      {"negative connector",
       {},
       {},
       R(-1, LATER, "T", 1),
       ReservationStatus::rejected,
       c + "-1 is out of range",
       {}},
      {"faulted",
       {{1, S::faulted}},
       {},
       R(1, LATER, "T", 1),
       ReservationStatus::faulted,
       c + "1 is faulted",
       {}},
      {"unavailable",
       {{1, S::unavailable}},
       {},
       R(1, LATER, "T", 1),
       ReservationStatus::unavailable,
       c + "1 is unavailable",
       {}},
      {"unknown",
       {{1, S::unknown}},
       {},
       R(1, LATER, "T", 1),
       ReservationStatus::unavailable,
       c + "1 is unavailable",
       {}},
      {"charging",
       {{1, S::charging}},
       {},
       R(1, LATER, "T", 1),
       ReservationStatus::occupied,
       c + "1 is not free",
       {}},
      {"finishing",
       {{1, S::finishing}},
       {},
       R(1, LATER, "T", 1),
       ReservationStatus::occupied,
       c + "1 is not free",
       {}},
      {"reserved with another id",
       {},
       {on_1},
       R(1, LATER, "T", 6),
       ReservationStatus::occupied,
       c + "1 is not free",
       {on_1}},
      {"connector n, expiry now",
       {{1, S::charging}},
       {},
       R(2, NOW, "T", 1, "P"),
       ReservationStatus::accepted,
       "",
       {{2, NOW, "T", 1, "P"}}},
      {"same id renewed",
       {},
       {on_1},
       R(1, "2031-05-05T10:00:00Z", "NEW", 5, "P"),
       ReservationStatus::accepted,
       "",
       {{1, "2031-05-05T10:00:00Z", "NEW", 5, "P"}}},
      {"id moved from connector 2",
       {},
       {on_2},
       R(1, LATER, "T", 5),
       ReservationStatus::accepted,
       "",
       {{1, LATER, "T", 5, std::nullopt}}},
      {"expired reservation is gone",
       {},
       {expired_on_1},
       R(1, LATER, "T", 6),
       ReservationStatus::accepted,
       "",
       {{1, LATER, "T", 6, std::nullopt}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Records accepted in one row would otherwise make the connector occupied in the next.
    flush();
    for (std::int64_t conn = 1; conn <= 2; ++conn) {
      // The adapter keeps its states between rows, so a connector the row does not name is put
      // back to available.
      ca.set_state(conn, k.states.contains(conn) ? k.states.at(conn) : S::available);
    }
    for (const ReservationData& record : k.stored) {
      store().add_reservation(record);
    }
    // Cleared after the set-up, so the lines counted below belong to the request alone.
    cap.clear();
    EXPECT_EQ(res().on_reserve_now(k.request).status, k.status);
    const std::vector<std::string> errors = lines_at(log::ERROR);
    if (k.error.empty()) {
      EXPECT_TRUE(errors.empty());
      EXPECT_TRUE(cap.contains(log::INFO,
                               "on_reserve_now| return: ReserveNowPayload(status="
                               "ReservationStatus.accepted)"))
          << ::testing::PrintToString(cap.messages());
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{k.error});
      // A refusal ends with its error line and writes no return line, unlike an accepted request.
      for (const std::string& line : cap.messages()) {
        EXPECT_EQ(line.find("on_reserve_now| return: "), std::string::npos);
      }
    }
    // Compares the whole hash, which also catches leftovers: for the moved id it must hold the
    // single field 5, now with connector 1.
    std::map<std::string, std::string> expected;
    for (const ReservationData& record : k.after) {
      expected[std::to_string(record.reservation_id)] = text_of(record);
    }
    EXPECT_EQ(raw(), expected);
  }
}

TEST_F(ReservationTest, ReserveNowLogsTheRequest) {
  res().on_reserve_now({1, LATER, "T", 4});
  EXPECT_EQ(cap.messages().at(0),
            "on_reserve_now| connector_id: 1 - expiry_date: " + std::string(LATER) +
                " - id_tag: T - reservation_id: 4 - parent_id_tag: None");
}

TEST_F(ReservationTest, UnreadableExpiryFailsWithNothingStored) {
  // A date that cannot be parsed is not answered with a status; the exception reaches the caller,
  // and it is thrown before anything is written.
  EXPECT_THROW(res().on_reserve_now({1, "tomorrow", "T", 4}), dcf::ValueError);
  EXPECT_TRUE(raw().empty());
}

TEST_F(ReservationTest, CancelReservationIsAcceptedForAStoredIdOnly) {
  store().add_reservation({1, LATER, "T", 4, std::nullopt});
  // The order matters: 9 was never stored, 4 is, and the second 4 is rejected because the first
  // one removed it.
  const std::pair<std::int64_t, const char*> cases[] = {
      {9, "rejected"}, {4, "accepted"}, {4, "rejected"}};
  for (const auto& [id, status] : cases) {
    cap.clear();
    // The status text is capitalised, while the log line below shows the lower-case member name.
    EXPECT_EQ(std::string(res().on_cancel_reservation({id}).status.text()),
              std::string(status) == "accepted" ? "Accepted" : "Rejected");
    EXPECT_EQ(cap.messages(), (std::vector<std::string>{
                                  "on_cancel_reservation| reservation_id: " + std::to_string(id),
                                  "on_cancel_reservation| return: CancelReservationPayload(status="
                                  "CancelReservationStatus." +
                                      std::string(status) + ")"}));
    // The rejected 9 leaves record 4 in place; after the first 4 the hash is empty.
    EXPECT_EQ(raw().size(), id == 9 ? 1u : 0u);
  }
}

TEST_F(ReservationTest, FreeConnectorsAndReservedByState) {
  // Keeps connector 2 out of every free list, so the result depends on connector 1 alone.
  ca.set_state(2, S::charging);
  for (S state : {S::available, S::connected, S::preparing, S::charging, S::finishing,
                  S::unavailable, S::faulted, S::unknown, S::reserved}) {
    SCOPED_TRACE(ocpp::v16::to_string(state));
    ca.set_state(1, state);
    // A connector counts as free in these three states, provided nothing is reserved on it.
    const bool free_state = state == S::available || state == S::connected || state == S::preparing;
    // Removes the reservation the previous pass stored; with it connector 1 would never be free
    // again.
    flush();
    cap.clear();
    EXPECT_EQ(res().get_free_connectors(),
              free_state ? std::vector<std::int64_t>{1} : std::vector<std::int64_t>{});
    EXPECT_EQ(cap.messages(),
              (std::vector<std::string>{"get_free_connectors", std::string("get_free_connectors| "
                                                                           "free_connectors: ") +
                                                                   (free_state ? "[1]" : "[]")}));
    // Holds for the reserved state too: with an empty store, what the adapter reports does not
    // make a connector reserved.
    EXPECT_FALSE(res().is_reserved(1));
    // A reserved connector is never free, whatever its state and tag.
    store().add_reservation({1, LATER, "ANY", 3, std::nullopt});
    EXPECT_TRUE(res().get_free_connectors().empty());
    EXPECT_TRUE(res().is_reserved(1));
    EXPECT_FALSE(res().is_reserved(2));
  }
}

// Connector 0 counts as reserved when there are no more free connectors than station-wide
// reservations. Two reservations leave room with three free connectors, but not with two.
TEST_F(ReservationTest, StationWideReservationsTakeUpFreeConnectors) {
  ca.set_num_connectors(3);
  EXPECT_FALSE(res().is_reserved(0));
  for (std::int64_t conn : {1, 2, 3}) {
    ca.set_state(conn, S::charging);
  }
  // With no reservation stored, zero free connectors against zero reservations already gives true.
  EXPECT_TRUE(res().is_reserved(0));
  for (std::int64_t conn : {1, 2, 3}) {
    ca.set_state(conn, S::available);
  }
  store().add_reservation({0, LATER, "A", 1, std::nullopt});
  store().add_reservation({0, LATER, "B", 2, std::nullopt});
  EXPECT_FALSE(res().is_reserved(0));  // three free
  ca.set_state(3, S::finishing);
  EXPECT_TRUE(res().is_reserved(0));  // two free
}

// A reservation on the connector itself decides first, then a station-wide one for the tag. Only
// when neither exists are the free connectors counted, and there must be more of them than
// station-wide reservations.
TEST_F(ReservationTest, CanStartTransactionTable) {
  struct Case {
    std::string name;
    std::vector<ReservationData> stored;
    S state_1;
    S state_2;
    std::string tag;  // presented on connector 1
    bool expected;
    // Tells which path was taken: 3 lines when a reservation decides, 7 when the free connectors
    // have to be counted.
    std::size_t lines;
  };
  const ReservationData for_t{1, LATER, "T", 1, std::nullopt};
  const ReservationData parent_t{1, LATER, "A", 1, "T"};
  // Its parent is P, so neither T nor B, the tags presented against it, matches.
  const ReservationData other{1, LATER, "A", 1, "P"};
  const ReservationData station_t{0, LATER, "T", 2, std::nullopt};
  const ReservationData station_b{0, LATER, "B", 2, std::nullopt};
  // In the third row station_t would admit T, but connector 1's reservation for another tag
  // refuses it first. With station_b stored, one free connector is not more than one reservation,
  // so T is refused; two are, so T may start. Without reservations one free connector is enough,
  // even when it is not the one the tag was presented on.
  const std::vector<Case> cases = {
      {"own reservation of the tag", {for_t}, S::available, S::available, "T", true, 3},
      {"own reservation with the tag as parent",
       {parent_t},
       S::available,
       S::available,
       "T",
       true,
       3},
      {"own reservation of another tag",
       {other, station_t},
       S::available,
       S::available,
       "T",
       false,
       3},
      {"a tag sharing only the parent", {other}, S::available, S::available, "B", false, 3},
      {"station-wide of the tag, nothing free",
       {station_t},
       S::charging,
       S::charging,
       "T",
       true,
       3},
      {"station-wide of another tag, one free",
       {station_b},
       S::available,
       S::charging,
       "T",
       false,
       7},
      {"station-wide of another tag, two free",
       {station_b},
       S::available,
       S::preparing,
       "T",
       true,
       7},
      {"no reservation, another connector free", {}, S::charging, S::available, "T", true, 7},
      {"no reservation, nothing free", {}, S::charging, S::faulted, "T", false, 7},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    flush();
    for (const ReservationData& record : k.stored) {
      store().add_reservation(record);
    }
    ca.set_state(1, k.state_1);
    ca.set_state(2, k.state_2);
    // Cleared after the reservations and states are set, because the lines are checked by
    // position.
    cap.clear();
    EXPECT_EQ(res().can_start_transaction(1, k.tag), k.expected);
    const std::vector<std::string> lines = cap.messages();
    EXPECT_EQ(lines.size(), k.lines) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.at(0), "can_start_transaction| conn_id: 1 - id_tag: " + k.tag);
    EXPECT_EQ(lines.at(1), "can_start_transaction| valid_id_tags: ['" + k.tag + "']");
    if (k.lines == 7) {
      EXPECT_EQ(lines.at(3), "can_start_transaction| no reservation found for id_tag: " + k.tag);
      // rfind with position 0 tests only the beginning of the line, as the listed connectors
      // differ from row to row.
      EXPECT_EQ(lines.at(6).rfind("can_start_transaction| free_connectors: [", 0), 0u);
    }
  }
  // The list holds only the presented tag and no parent is added, so a tag cannot match a
  // reservation through a parent they share.
  EXPECT_EQ(res().get_valid_tags("T"), std::vector<std::string>{"T"});
}

// For a real connector the tag plays no part and its reservation is used up. For connector 0 the
// tag selects among the station-wide records. The result is the id of the removed record, or
// nothing.
TEST_F(ReservationTest, ConfirmReservationConsumesWhatTheConnectorHolds) {
  store().add_reservation({1, LATER, "A", 1, std::nullopt});
  store().add_reservation({0, LATER, "T", 2, std::nullopt});
  store().add_reservation({2, LATER, "T", 3, std::nullopt});
  EXPECT_EQ(res().confirm_reservation(1, "T"), 1);  // whatever tag it carries
  // The first call removed record 1, and the station-wide reservation for T is not taken in its
  // place.
  EXPECT_EQ(res().confirm_reservation(1, "T"), std::nullopt);
  // No station-wide record carries X, so records 2 and 3 both stay.
  EXPECT_EQ(res().confirm_reservation(0, "X"), std::nullopt);
  EXPECT_EQ(raw().size(), 2u);
  EXPECT_EQ(res().confirm_reservation(0, "T"), 2);  // connector 2's stays
  EXPECT_EQ(raw().size(), 1u);
  // Z differs from the stored tag T, yet connector 2's reservation is consumed.
  EXPECT_EQ(res().confirm_reservation(2, "Z"), 3);
  EXPECT_TRUE(raw().empty());
}

TEST_F(ReservationTest, ReservationEndsAtItsExpiryDate) {
  // The clock starts at 22:13:20, so the reservation has 10 seconds to run. The steps below look
  // at it after 9 and after 11.
  ASSERT_EQ(res().on_reserve_now({1, "2023-11-14T22:13:30Z", "T", 8}).status,
            ReservationStatus::accepted);
  ConnectorStatusManager& statuses = *cp->core->connector_status_manager;
  clock.advance(9.0);  // one second before
  EXPECT_TRUE(res().is_reserved(1));
  // The adapter's state has not changed; the reservation alone turns the status into reserved.
  EXPECT_EQ(statuses.get_connector_status(1, std::nullopt), ocpp::v16::ChargePointStatus::reserved);
  EXPECT_FALSE(res().can_start_transaction(1, "U"));
  EXPECT_TRUE(res().can_start_transaction(1, "T"));
  EXPECT_EQ(raw().size(), 1u);

  clock.advance(2.0);  // one second after
  // Cleared here so that the removal line can only come from the is_reserved call below: asking is
  // what drops an expired reservation.
  cap.clear();
  EXPECT_FALSE(res().is_reserved(1));
  EXPECT_TRUE(cap.contains(log::INFO,
                           "remove_expired_reservations| expired and removed: "
                           "ReservationData(connector_id=1, expiry_date='2023-11-14T22:13:30Z', "
                           "id_tag='T', reservation_id=8, parent_id_tag=None)"));
  EXPECT_TRUE(raw().empty());
  // The tag refused before the expiry may start now.
  EXPECT_TRUE(res().can_start_transaction(1, "U"));
  // The tag that held the reservation has nothing left to consume either.
  EXPECT_EQ(res().confirm_reservation(1, "T"), std::nullopt);
  EXPECT_EQ(statuses.get_connector_status(1, std::nullopt),
            ocpp::v16::ChargePointStatus::available);
}

// A stored reservation overrides the available, connected, preparing, charging and finishing
// states. Unavailable and faulted keep their own status, reserved is passed on without a lookup,
// and unknown gives no status.
TEST_F(ReservationTest, StatusManagerAsksOnlyForTheAvailableStates) {
  using P = ocpp::v16::ChargePointStatus;
  struct Case {
    S state;
    std::optional<P> status;
    bool asked;
  };
  const std::vector<Case> cases = {
      {S::available, P::reserved, true}, {S::connected, P::reserved, true},
      {S::preparing, P::reserved, true}, {S::charging, P::reserved, true},
      {S::finishing, P::reserved, true}, {S::unavailable, P::unavailable, false},
      {S::faulted, P::faulted, false},   {S::reserved, P::reserved, false},
      {S::unknown, std::nullopt, false},
  };
  // Stays in place for every row. A lookup that finds nothing writes no line, so without this
  // record a lookup could not be told from none.
  store().add_reservation({1, LATER, "T", 3, std::nullopt});
  // The store logs under its own name, which the fixture's capture does not cover.
  dcf::testing::LogCapture store_log("OCPP_ReservationsHandler");
  for (const Case& c : cases) {
    SCOPED_TRACE(ocpp::v16::to_string(c.state));
    ca.set_state(1, c.state);
    // Lines from the previous row would otherwise count as a lookup in this one.
    store_log.clear();
    EXPECT_EQ(cp->core->connector_status_manager->get_connector_status(1, std::nullopt), c.status);
    // The store's lookup writes its line on every hit.
    EXPECT_EQ(!store_log.messages().empty(), c.asked);
  }
}

}  // namespace
}  // namespace dcf::ocpp16::testing
