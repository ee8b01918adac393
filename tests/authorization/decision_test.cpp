/*
 * Checks how the stored authorization request of a connector, the configuration switches and the
 * clock combine into the answer of is_authorized, and covers the narrower bound check and the
 * charge duration. The main test is a table: a setup callback changes the request, mostly by
 * reading it through the Authorization singleton, editing a local object and storing it back, and
 * the test then compares the answer and the log line that explains it. Time is moved by advancing
 * the fixture's clock, so the 60-second limit can be hit exactly. A request must be open before a
 * setup runs, because the callbacks dereference what they read.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/authorization/auth_fixture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::authorization::testing {
namespace {

using dcf::log::DEBUG;

using Decision = AuthTest;

TEST_F(Decision, Table) {
  struct Case {
    const char* name;
    std::function<void(AuthTest&)> setup;
    bool authorized;
    // The one message the log may hold after the call. It makes a row fail when the right answer
    // comes from the wrong branch, or when a second line is logged.
    const char* line;
  };
  // Each case starts from a fresh request on connector 0 and the default switches.
  const auto card = [](AuthTest& t) {
    AuthRequest r = *Authorization::instance().get_auth_request(0);
    // No start stamp is passed, so the binding dates from the clock's present reading, and the
    // advances in the rows measure its age from here.
    r.rfid_transaction.emplace(rfid::RfidTag("a1b2c3d4"));
    Authorization::instance()._store_auth_request(r);
    (void)t;
  };
  // Turns a change to the request into a setup callback. The change is captured by value because
  // the returned lambda outlives the reference parameter.
  const auto edit = [](const std::function<void(AuthRequest&)>& change) {
    return [change](AuthTest&) {
      AuthRequest r = *Authorization::instance().get_auth_request(0);
      change(r);
      Authorization::instance()._store_auth_request(r);
    };
  };
  const std::vector<Case> cases = {
      {"locked on a free charger",
       [](AuthTest& t) {
         // RFID off would by itself make the charger free and the answer True. The lock on
         // connector 0 comes on top, to show that it wins over the free charger.
         t.set_switch("RFID", "rfid_enable", 0);
         t.set_switch("BASIC", "locked", 1, 0);
       },
       false, "is_authorized (charger locked) -> False )"},
      {"switches 0", [](AuthTest& t) { t.set_switch("RFID", "rfid_enable", 0); }, true,
       "is_authorized (free charger) -> True"},
      {"rfid_enable 2", [](AuthTest& t) { t.set_switch("RFID", "rfid_enable", 2); }, true,
       "is_authorized (free charger) -> True"},
      {"rfid_enable none", [](AuthTest& t) { t.set_switch("RFID", "rfid_enable", nullptr); }, true,
       "is_authorized (free charger) -> True"},
      {"payment_mode true",
       [](AuthTest& t) {
         t.set_switch("RFID", "rfid_enable", 0);
         // With RFID off, payment mode is what keeps the charger from being free, and nothing is
         // bound. The switch is given as a boolean instead of 1 and still counts as on.
         t.set_switch("BASIC", "payment_mode", true);
       },
       false, "is_authorized -> False"},
      {"rfid on, nothing bound", [](AuthTest&) {}, false, "is_authorized -> False"},
      {"card bound 59.9 s ago",
       [&](AuthTest& t) {
         card(t);
         // Just inside the limit. The next row uses 60.0, which is already too late, so a card
         // without a session holds for strictly less than 60 s.
         t.clock.advance(59.9);
       },
       true, "is_authorized (RFID tag bound) -> True"},
      {"card bound 60 s ago",
       [&](AuthTest& t) {
         card(t);
         t.clock.advance(60.0);
       },
       false, "is_authorized -> False"},
      // A binding authorises a session that begins within its time, for as long as it lasts,
      // and none that begins later.
      {"card bound 59.9 s before the session, an hour on",
       [&](AuthTest& t) {
         card(t);
         t.clock.advance(59.9);
         Authorization::instance().register_charge_session(0, "3f2a9c0d5e7b1146", "0a1b");
         // The card is 3659.9 s old when the question is asked, yet what counts is its age at
         // registration, 59.9 s.
         t.clock.advance(3600.0);
       },
       true, "is_authorized (RFID tag bound) -> True"},
      {"card bound 60 s before the session",
       [&](AuthTest& t) {
         card(t);
         t.clock.advance(60.0);
         Authorization::instance().register_charge_session(0, "3f2a9c0d5e7b1146", "0a1b");
       },
       false, "is_authorized -> False"},
      {"ocpp start 152 s before the session",
       [&](AuthTest& t) {
         edit([](AuthRequest& r) { r.ocpp_transaction.emplace("TAG1"); })(t);
         t.clock.advance(152.0);
         Authorization::instance().register_charge_session(0, "3f2a9c0d5e7b1146", "0a1b");
       },
       false, "is_authorized -> False"},
      {"payment start 61 s before the session",
       [&](AuthTest& t) {
         edit([](AuthRequest& r) { r.pmt_transaction.emplace(0, 600); })(t);
         t.clock.advance(61.0);
         Authorization::instance().register_charge_session(0, "3f2a9c0d5e7b1146", "0a1b");
       },
       false, "is_authorized -> False"},
      {"a session registered before the card",
       [&](AuthTest& t) {
         Authorization::instance().register_charge_session(0, "3f2a9c0d5e7b1146", "0a1b");
         t.clock.advance(600.0);
         card(t);
         // The card came 600 s after the session began, so it cannot be too old for it. It still
         // holds 600 s later, ten times what it would last without a session.
         t.clock.advance(600.0);
       },
       true, "is_authorized (RFID tag bound) -> True"},
      {"card ended after the session",
       [&](AuthTest& t) {
         card(t);
         Authorization::instance().register_charge_session(0, "3f2a9c0d5e7b1146", "0a1b");
         // The session began in time, but an end stamp closes the binding at once, whatever the
         // session.
         edit([](AuthRequest& r) { r.rfid_transaction->end_timestamp = monotonic_now(); })(t);
       },
       false, "is_authorized -> False"},
      {"payment start", edit([](AuthRequest& r) { r.pmt_transaction.emplace(0, 600); }), true,
       "is_authorized (payment start charge bound) -> True"},
      {"ocpp transaction", edit([](AuthRequest& r) { r.ocpp_transaction.emplace("TAG1"); }), true,
       "is_authorized (ocpp start transaction bound) -> True"},
      {"ocpp transaction with an empty idTag",
       edit([](AuthRequest& r) { r.ocpp_transaction.emplace(""); }), false,
       "is_authorized -> False"},
      {"whitelisted false", edit([](AuthRequest& r) { r.whitelisted = false; }), false,
       "is_authorized -> False"},
      {"whitelisted true", edit([](AuthRequest& r) { r.whitelisted = true; }), true,
       "is_authorized (evccid whitelist) -> True"},
      {"upper-case whitelist entry",
       [](AuthTest&) {
         // The list must be in place before the registration, which is when the car's id is
         // matched and the result stored. The entry 0A1B matches the car's 0a1b, so case is
         // ignored.
         station().set_config("AUTH", "evcc_id_whitelist",
                              R"([{"evcc_id": "0A1B", "desc": "van"}])"_json, 0);
         Authorization::instance().register_charge_session(0, "3f2a9c0d5e7b1146", "0a1b");
       },
       true, "is_authorized (evccid whitelist) -> True"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each row a new fixture. The first pass tears down what the framework set up, and the
    // calls stay paired because the framework tears down the last SetUp itself.
    TearDown();
    SetUp();
    auth().create_authorization_request(0);
    c.setup(*this);
    // Opening and storing a request write log lines too, and these would spoil the comparison with
    // a single line.
    log->clear();
    EXPECT_EQ(auth().is_authorized(0), c.authorized);
    EXPECT_EQ(log->messages(), std::vector<std::string>{c.line});
  }

  TearDown();
  SetUp();
  EXPECT_FALSE(auth().is_authorized(1));
  EXPECT_TRUE(logged(DEBUG, "is_authorized (no auth request) -> False"));
  // With the default switches the charger is not free, which is why the question above got as far
  // as the missing request.
  EXPECT_TRUE(auth().is_free_charger() == false);
}

TEST_F(Decision, ConnectorBoundIgnoresTheLockAndTheSwitches) {
  // This lock would make is_authorized answer False, but the bound check looks at the request
  // alone.
  set_switch("BASIC", "locked", 1, 0);
  EXPECT_FALSE(auth()._is_connector_bound(0));
  EXPECT_TRUE(logged(DEBUG, "is_connector_bound (no auth request) -> False"));
  AuthRequest r = auth().create_authorization_request(0);
  EXPECT_FALSE(auth()._is_connector_bound(0));
  EXPECT_TRUE(logged(DEBUG, "check_connector_not_bound (connector is not bound) -> False"));
  r.whitelisted = true;
  auth()._store_auth_request(r);
  EXPECT_TRUE(auth()._is_connector_bound(0));
  EXPECT_TRUE(logged(DEBUG, "is_connector_bound (evccid whitelisted) -> True"));
  // The request is still whitelisted from the step above, so the message shows that an OCPP
  // binding is reported ahead of the whitelist.
  r.ocpp_transaction.emplace("T");
  auth()._store_auth_request(r);
  EXPECT_TRUE(auth()._is_connector_bound(0));
  EXPECT_TRUE(logged(DEBUG, "is_connector_bound (ocpp start transaction bound) -> True"));
}

TEST_F(Decision, ChargeDuration) {
  try {
    auth().get_charge_duration(1);
    ADD_FAILURE() << "no request";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Connector 1 auth_req missing");
  }
  AuthRequest r = auth().create_authorization_request(1);
  // An open request without a payment gives no value, which is distinct from a stored duration of
  // 0.
  EXPECT_EQ(auth().get_charge_duration(1), std::nullopt);
  EXPECT_TRUE(logged(DEBUG, "get_charge_duration returns: None"));
  r.pmt_transaction.emplace(1, 5400, 10.0, 20.0);  // ended and long lapsed: still its duration
  auth()._store_auth_request(r);
  EXPECT_EQ(auth().get_charge_duration(1), 5400);
  EXPECT_TRUE(logged(DEBUG, "get_charge_duration returns: 5400"));
}

}  // namespace
}  // namespace dcf::authorization::testing
