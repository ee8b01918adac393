#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "log/log_handler.hpp"
#include "redis_utils/lock.hpp"
#include "tests/authorization/auth_fixture.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"

namespace dcf::authorization::testing {
namespace {

using dcf::log::DEBUG;
using dcf::log::ERROR;
using dcf::log::INFO;
using dcf::log::WARNING;
using Lines = std::vector<std::string>;

// Reads reach the service as the station delivers them: published on "rfid:tags" in the reader's
// form and handled one at a time by a listener of the Redis layer.
class CardReads : public AuthTest {
 public:
  void SetUp() override {
    AuthTest::SetUp();
    log::LogHandler::instance().get_logger("RfidHandler");
    listener_log = std::make_unique<dcf::testing::LogCapture>("RedisInterface", ERROR);
    listener.emplace(volatile_ri().subscribe_in_thread("rfid:tags", [this](const Json& msg) {
      struct Count {
        std::atomic<int>& n;
        ~Count() { ++n; }
      } count{handled};
      Authorization::instance().process_tag_read(msg);
    }));
    listener->start();
    ASSERT_TRUE(dcf::testing::wait_until([] {
      const Json reply = volatile_ri().client().execute_command({"PUBSUB", "NUMSUB", "rfid:tags"});
      return reply[1] == 1;
    }));
  }
  void TearDown() override {
    listener->stop();
    listener->join();
    listener.reset();
    listener_log.reset();
    AuthTest::TearDown();
  }

  // Publishes one read and waits until it was handled; returns the service's log lines of it.
  Lines publish_read(const Json& message) {
    log->clear();
    const int before = handled;
    volatile_ri().publish("rfid:tags", message);
    EXPECT_TRUE(dcf::testing::wait_until([&] { return handled > before; }));
    return log->messages();
  }
  Lines read(const std::string& tag_id, bool registered = false) {
    return publish_read(Json{{"tag_id", tag_id}, {"registered", registered}, {"local", true}});
  }
  static void register_card(const std::string& tag_id, const std::string& name) {
    persistent_ri().hset(
        "registered_rfid:" + tag_id,
        Json{{"tag_id", tag_id}, {"tag_name", name}, {"reg_timestamp", "2024-05-01 10:20:30"}});
  }
  static rfid::RfidTag card(const std::string& tag_id, const std::string& name) {
    return rfid::RfidTag(tag_id, name, toolbox::fromisoformat("2024-05-01T10:20:30"));
  }
  std::string saved(int conn_id) {
    return "Saving/Updating auth req: " + auth().get_auth_request(conn_id)->repr();
  }
  static std::string got(const std::string& tag_id, bool registered = false) {
    return "Processing tag read. Got message: {'tag_id': '" + tag_id +
           "', 'registered': " + (registered ? "True" : "False") + ", 'local': True}";
  }

  std::atomic<int> handled{0};
  std::optional<redis_utils::ListenerThread> listener;
  std::unique_ptr<dcf::testing::LogCapture> listener_log;
};

TEST_F(CardReads, BindReleaseBindAgain) {
  register_card("a1b2c3d4", "Workshop card");
  auth().create_authorization_request(0);
  auth().create_authorization_request(1);

  Lines lines = read("a1b2c3d4");
  const double bound_at = clock.monotonic();
  EXPECT_EQ(lines, (Lines{got("a1b2c3d4"), "Attempting to unbind connector 0",
                          "0 is not bound to any tag. Skipping", "Attempting to unbind connector 1",
                          "1 is not bound to any tag. Skipping",
                          "Tag 'a1b2c3d4' not bound to any connector. Attempting to bind to a "
                          "connector",
                          "Checking whether a1b2c3d4 is registered locally", saved(0),
                          "Connector 0 has been bound to tag a1b2c3d4"}));
  EXPECT_EQ(auth().get_auth_request(0)->rfid_transaction,
            RfidTransaction(card("a1b2c3d4", "Workshop card"), bound_at));
  EXPECT_TRUE(logged(INFO, "Connector 0 has been bound to tag a1b2c3d4"));
  EXPECT_TRUE(auth().is_authorized(0));
  EXPECT_FALSE(auth().is_authorized(1));

  clock.advance(3.0);
  lines = read("a1b2c3d4");
  EXPECT_EQ(lines, (Lines{got("a1b2c3d4"), "Attempting to unbind connector 0",
                          "Unbinding connector 0", saved(0)}));
  EXPECT_TRUE(logged(WARNING, "Unbinding connector 0"));
  EXPECT_EQ(auth().get_auth_request(0)->rfid_transaction->end_timestamp, clock.monotonic());
  EXPECT_FALSE(auth().is_authorized(0));
  EXPECT_EQ(auth().get_rfid_tag(0), card("a1b2c3d4", "Workshop card"));  // ended, still there

  clock.advance(3.0);
  read("a1b2c3d4");
  EXPECT_EQ(auth().get_auth_request(0)->rfid_transaction,
            RfidTransaction(card("a1b2c3d4", "Workshop card"), clock.monotonic()));

  // A binding that lapsed after 60 s without a car session is bound anew.
  clock.advance(60.0);
  lines = read("a1b2c3d4");
  EXPECT_EQ(lines[2], "0 is not bound to any tag. Skipping");
  EXPECT_EQ(lines.back(), "Connector 0 has been bound to tag a1b2c3d4");
  EXPECT_EQ(auth().get_auth_request(0)->rfid_transaction->start_timestamp, clock.monotonic());

  // After the reset the card is gone with the request.
  auth().authorization_reset(0);
  log->clear();
  EXPECT_EQ(auth().get_rfid_tag(0), std::nullopt);
  EXPECT_EQ(log->messages(), (Lines{"Getting connector 0 rfid tag ... ",
                                    "Connector 0 does not have authentication request"}));
  log->clear();
  EXPECT_EQ(auth().get_rfid_tag(1), std::nullopt);
  EXPECT_EQ(log->messages(),
            (Lines{"Getting connector 1 rfid tag ... ", "Connector 1 does not have an RFID tag."}));
}

TEST_F(CardReads, SkippedReads) {
  register_card("a1", "A");
  AuthRequest bound = auth().create_authorization_request(0);
  bound.rfid_transaction.emplace(card("a1", "A"));
  auth()._store_auth_request(bound);
  const Json before = raw("auth:req-0");

  EXPECT_EQ(read("a1", true), (Lines{got("a1", true), "Tag has been registered. Skipping"}));

  // With OCPP on nothing is locked or read: a held lock and an unreadable request do not matter.
  set_switch("BASIC", "ocpp", 1);
  store_text(1, "{\"conn_id\": ");
  redis_utils::Lock held = volatile_ri().lock("auth:auth_req_lock-0", {.timeout = 30.0});
  ASSERT_TRUE(held.acquire());
  EXPECT_EQ(read("a1"), (Lines{got("a1"), "OCPP is enabled. Skipping"}));
  held.release();
  EXPECT_EQ(raw("auth:req-0"), before);
  EXPECT_TRUE(listener_log->lines().empty());
}

TEST_F(CardReads, RfidOffBindsNothingButReleases) {
  register_card("a1", "A");
  register_card("b2", "B");
  AuthRequest bound = auth().create_authorization_request(0);
  bound.rfid_transaction.emplace(card("a1", "A"));
  auth()._store_auth_request(bound);
  auth().create_authorization_request(1);
  set_switch("RFID", "rfid_enable", 0);

  const Json one = raw("auth:req-1");
  EXPECT_EQ(read("b2"),
            (Lines{got("b2"), "Attempting to unbind connector 0",
                   "Connector 0 is already bound to tag RfidTag(tag_id='a1', tag_name='A', "
                   "reg_timestamp=2024-05-01 10:20:30). Skipping ...",
                   "Attempting to unbind connector 1", "1 is not bound to any tag. Skipping",
                   "Tag 'b2' not bound to any connector. Attempting to bind to a connector"}));
  EXPECT_EQ(raw("auth:req-1"), one);
  const Lines released = read("a1");
  EXPECT_EQ(released.back(), saved(0));
  EXPECT_TRUE(auth().get_auth_request(0)->rfid_transaction->end_timestamp);
}

TEST_F(CardReads, PaymentStartKeepsItsCardAndTheCardGoesToTheNextConnector) {
  register_card("a1", "A");
  AuthRequest zero = auth().create_authorization_request(0);
  zero.rfid_transaction.emplace(card("a1", "A"));
  zero.pmt_transaction.emplace(0, 600);
  auth()._store_auth_request(zero);
  auth().create_authorization_request(1);

  const Lines lines = read("a1");
  EXPECT_EQ(lines[2], "0 is already bound to a payment start charge. Skipping");
  EXPECT_EQ(lines[6],
            "Can not bind to connector 0. Already bound to tag RfidTag(tag_id='a1', "
            "tag_name='A', reg_timestamp=2024-05-01 10:20:30)");
  EXPECT_EQ(lines.back(), "Connector 1 has been bound to tag a1");
  EXPECT_FALSE(auth().get_auth_request(0)->rfid_transaction->end_timestamp);
  EXPECT_EQ(auth().get_rfid_tag(1), card("a1", "A"));

  // A connector with a payment start and no card receives one.
  register_card("b2", "B");
  AuthRequest paid = auth().create_authorization_request(0);
  paid.pmt_transaction.emplace(0, 600);
  auth()._store_auth_request(paid);
  EXPECT_EQ(read("b2").back(), "Connector 0 has been bound to tag b2");
}

// A car plugged in and waiting for its authorisation takes the card before a lower connector
// that stands free without a car; a car authorised otherwise does not.
TEST_F(CardReads, TheCardGoesFirstToAConnectorWhoseCarWaits) {
  struct Case {
    const char* what;
    bool car_on_1;
    bool car_1_whitelisted;
    int bound_to;
  };
  for (const Case& c :
       {Case{"car waiting on 1", true, false, 1}, Case{"no car anywhere", false, false, 0},
        Case{"car on 1 authorised by its id", true, true, 0}}) {
    SCOPED_TRACE(c.what);
    register_card("a1", "A");
    auth().create_authorization_request(0);
    auth().create_authorization_request(1);
    if (c.car_on_1) {
      AuthRequest waiting = *auth().get_auth_request(1);
      waiting.session_id = "3f2a9c0d5e7b1146";
      waiting.whitelisted = c.car_1_whitelisted;
      auth()._store_auth_request(waiting);
    }
    EXPECT_EQ(read("a1").back(),
              "Connector " + std::to_string(c.bound_to) + " has been bound to tag a1");
    EXPECT_EQ(auth().get_rfid_tag(c.bound_to), card("a1", "A"));
    EXPECT_EQ(auth().get_rfid_tag(1 - c.bound_to), std::nullopt);
    auth().authorization_reset(0);
    auth().authorization_reset(1);
  }
}

TEST_F(CardReads, UnregisteredCardsCaseAndDigits) {
  // Not registered, with connectors waiting: looked up once, no later connector tried.
  auth().create_authorization_request(0);
  auth().create_authorization_request(1);
  Lines lines = read("ffff");
  EXPECT_EQ(
      Lines(lines.end() - 2, lines.end()),
      (Lines{"Checking whether ffff is registered locally", "RFID tag ffff is not registered"}));
  EXPECT_TRUE(logged(WARNING, "RFID tag ffff is not registered"));
  EXPECT_FALSE(auth().get_auth_request(0)->rfid_transaction);

  // Ids that differ in case are different cards; an id of digits stays text.
  register_card("a1b2", "lower");
  register_card("A1B2", "upper");
  register_card("12345678", "007");
  read("a1b2");
  lines = read("A1B2");
  EXPECT_EQ(lines[2],
            "Connector 0 is already bound to tag RfidTag(tag_id='a1b2', tag_name='lower', "
            "reg_timestamp=2024-05-01 10:20:30). Skipping ...");
  EXPECT_EQ(lines.back(), "Connector 1 has been bound to tag A1B2");
  read("a1b2");  // released
  EXPECT_EQ(read("12345678").back(), "Connector 0 has been bound to tag 12345678");
  EXPECT_EQ(auth().get_rfid_tag(0), card("12345678", "007"));
  EXPECT_NE(raw("auth:req-0").get<std::string>().find(R"("tag_id": "12345678", "tag_name": "007")"),
            std::string::npos);
  EXPECT_EQ(read("12345678")[2], "Unbinding connector 0");

  // No connector waiting: the card is not looked up.
  auth().authorization_reset(0);
  auth().authorization_reset(1);
  EXPECT_EQ(
      read("ffff"),
      (Lines{got("ffff"), "Attempting to unbind connector 0", "Missing auth req for connector 0",
             "Attempting to unbind connector 1", "Missing auth req for connector 1",
             "Tag 'ffff' not bound to any connector. Attempting to bind to a connector",
             "Connector 0 authentication request is missing",
             "Connector 1 authentication request is missing"}));
}

TEST_F(CardReads, BadReadsAreLoggedAndTheNextIsHandled) {
  register_card("a1", "A");
  auth().create_authorization_request(0);
  const Json opened = raw("auth:req-0");
  for (const Json& bad :
       std::vector<Json>{Json::array({1, 2}), Json{{"tag_id", "a1"}}, Json{{"registered", false}},
                         Json{{"tag_id", 7}, {"registered", false}}}) {
    SCOPED_TRACE(bad.dump());
    listener_log->clear();
    publish_read(bad);
    // The read counts as handled when the callback leaves; the listener logs its error after.
    EXPECT_TRUE(dcf::testing::wait_until([&] { return !listener_log->lines().empty(); }));
    EXPECT_EQ(listener_log->lines().size(), 1u);
    EXPECT_EQ(raw("auth:req-0"), opened);
  }
  // An unreadable stored request: an error, nothing written, the next read still handled.
  store_text(1, R"({"conn_id": 1, "whitelisted": "yes"})");
  listener_log->clear();
  const Lines lines = read("a1");
  EXPECT_TRUE(dcf::testing::wait_until([&] { return !listener_log->lines().empty(); }));
  ASSERT_EQ(listener_log->lines().size(), 1u);
  EXPECT_NE(listener_log->lines()[0].message.find(
                "Cannot read the stored request auth:req-1: member 'whitelisted'"),
            std::string::npos);
  EXPECT_EQ(raw("auth:req-0"), opened);
  auth().authorization_reset(1);
  EXPECT_EQ(read("a1").back(), "Connector 0 has been bound to tag a1");
}

TEST_F(CardReads, AReadWaitsForAResetInProgress) {
  register_card("a1", "A");
  auth().create_authorization_request(0);
  // A reset holds the connector's lock while it deletes the request.
  redis_utils::Lock reset = volatile_ri().lock("auth:auth_req_lock-0", {.timeout = 30.0});
  ASSERT_TRUE(reset.acquire());
  log->clear();
  const int before = handled;
  volatile_ri().publish("rfid:tags",
                        Json{{"tag_id", "a1"}, {"registered", false}, {"local", true}});
  ASSERT_TRUE(
      dcf::testing::wait_until([&] { return logged(DEBUG, "Attempting to unbind connector 0"); }));
  volatile_ri().delete_(Json("auth:req-0"));
  EXPECT_EQ(handled, before);  // still waiting
  reset.release();
  ASSERT_TRUE(dcf::testing::wait_until([&] { return handled > before; }));
  EXPECT_TRUE(raw("auth:req-0").is_null());
  EXPECT_TRUE(logged(WARNING, "Missing auth req for connector 0"));
  EXPECT_TRUE(logged(DEBUG, "Connector 0 authentication request is missing"));
}

TEST_F(CardReads, AChargingProcessSeesWhatTheSupervisorBound) {
  register_card("a1", "A");
  auth().create_authorization_request(0);
  // The charging process takes its own instance and asks the decision.
  const auto child_decision = [] {
    return dcf::testing::run_in_child(
        [] { return Authorization::instance().is_authorized(0) ? 1 : 0; });
  };
  read("a1");
  EXPECT_EQ(child_decision(), 1);
  read("a1");
  EXPECT_EQ(child_decision(), 0);
  read("a1");
  EXPECT_EQ(child_decision(), 1);
  clock.advance(60.0);
  EXPECT_EQ(child_decision(), 0);
}

}  // namespace
}  // namespace dcf::authorization::testing
