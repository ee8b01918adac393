/*
 * Follows a stored request through its life: opening, reading, replacing and deleting it,
 * registering a car session in it, and refusing stored text that cannot be read. The tests act
 * through the Authorization methods and then often look at the raw value under the connector's
 * key, so that both the answer and the stored state are checked. A session can be registered only
 * in a request opened beforehand, and the whitelist has to be set before that, because the match
 * is worked out at registration and kept in the request.
 */
#include <gtest/gtest.h>

#include "src/authorization/request_text.hpp"
#include "tests/authorization/auth_fixture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/errors.hpp"

namespace dcf::authorization::testing {
namespace {

using dcf::log::DEBUG;
using dcf::log::INFO;

using RequestStore = AuthTest;

TEST_F(RequestStore, OpensReadsReplacesAndDeletesRequests) {
  // Finding no request is an ordinary result: an empty optional, with nothing logged.
  EXPECT_FALSE(auth().get_auth_request(0));
  EXPECT_TRUE(log->lines().empty());

  AuthRequest bound = auth().create_authorization_request(0);
  bound.rfid_transaction.emplace(rfid::RfidTag("a1b2"));
  bound.session_id = "00112233aabbccdd";
  auth()._store_auth_request(bound);
  clock.advance(1.5);

  // Opening over an existing request replaces it whole. The card and the session id are gone, and
  // the timestamp is the new clock reading, 1.5 s after the first.
  const AuthRequest opened = auth().create_authorization_request(0);
  EXPECT_EQ(opened, AuthRequest(0, clock.monotonic()));
  EXPECT_EQ(auth().get_auth_request(0), opened);
  EXPECT_EQ(raw("auth:req-0"), write_auth_request(opened));
  EXPECT_TRUE(logged(INFO, "Create connector 0 authorization request ..."));
  EXPECT_TRUE(logged(DEBUG, "Saving/Updating auth req: " + opened.repr()));

  // A request goes under the key of its own connector.
  auth()._store_auth_request(AuthRequest(1, 3.0));
  EXPECT_EQ(auth().get_auth_request(1), AuthRequest(1, 3.0));

  log->clear();
  auth().authorization_reset(1);
  // Deleting a request that is already gone does not fail and logs the same line again.
  auth().authorization_reset(1);
  EXPECT_TRUE(raw("auth:req-1").is_null());
  EXPECT_EQ(log->messages(), (std::vector<std::string>{"Connector 1 authorization reset",
                                                       "Connector 1 authorization reset"}));
  EXPECT_FALSE(raw("auth:req-0").is_null());
  EXPECT_THROW(auth().create_authorization_request(2), KeyError);  // the station has two
}

TEST_F(RequestStore, RegistersTheCarSessionWithItsWhitelistMatch) {
  struct Case {
    const char* name;
    Json whitelist;
    bool whitelisted;
  };
  // The car's id is 00ab12. The entry 00ab1 is a prefix of it and must not match, while 00AB12
  // differs in case alone and must.
  const std::vector<Case> cases = {
      {"empty list", Json::array(), false},
      {"equal entry",
       R"([{"evcc_id": "ff", "desc": "a"}, {"evcc_id": "00ab12", "desc": "b"}])"_json, true},
      {"no equal entry", R"([{"evcc_id": "00ab1", "desc": "a"}])"_json, false},
      {"upper-case entry", R"([{"evcc_id": "00AB12", "desc": "fleet"}])"_json, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    station().set_config("AUTH", "evcc_id_whitelist", c.whitelist, 1);
    // A fresh request for each row, so that no match is carried over from the row before.
    auth().create_authorization_request(1);
    auth().register_charge_session(1, "3f2a9c0d5e7b1146", "00ab12");
    const AuthRequest stored = *auth().get_auth_request(1);
    EXPECT_EQ(stored.session_id, "3f2a9c0d5e7b1146");
    EXPECT_EQ(stored.evcc_id, "00ab12");
    EXPECT_EQ(stored.whitelisted, c.whitelisted);
    // Nothing else is bound, so the whitelist match alone decides the answer.
    EXPECT_EQ(auth().is_authorized(1), c.whitelisted);
  }
  // The entries stay as they were written.
  EXPECT_EQ(station().get_config("AUTH", "evcc_id_whitelist", 1)[0]["evcc_id"], "00AB12");
  EXPECT_TRUE(logged(INFO, "Registering charge session ..."));

  // Without a request nothing is written.
  auth().authorization_reset(1);
  EXPECT_THROW(auth().register_charge_session(1, "3f2a9c0d5e7b1146", "00ab12"), RuntimeError);
  EXPECT_TRUE(raw("auth:req-1").is_null());
}

TEST_F(RequestStore, AnUnreadableRequestFailsNamingKeyAndMemberAndStaysAsItWas) {
  // Keeps the charger from being free; a free charger is answered without reading the request, and
  // is_authorized would then not fail.
  set_switch("RFID", "rfid_enable", 1);
  const std::string stored =
      R"({"conn_id": 0, "rfid_transaction": {"rfid_tag": {"tag_id": 17}, "start_timestamp": 1.0}})";
  store_text(0, stored);
  const std::string what =
      "Cannot read the stored request auth:req-0: member 'rfid_transaction.rfid_tag.tag_id' must "
      "be text, not 17";
  for (const auto& attempt : std::vector<std::function<void()>>{
           [&] { auth().get_auth_request(0); }, [&] { auth().is_authorized(0); },
           [&] { auth().get_charge_duration(0); }, [&] { auth()._is_connector_bound(0); },
           [&] { auth().register_charge_session(0, "00", "11"); }}) {
    try {
      attempt();
      ADD_FAILURE() << "read";
    } catch (const TypeError& e) {
      EXPECT_EQ(e.what(), what);
    }
  }
  // This text is cut off and fails as JSON, hence ValueError. The one above is valid JSON with a
  // member of the wrong type, hence TypeError.
  store_text(1, "{\"conn_id\": 1");
  EXPECT_THROW(auth().get_auth_request(1), ValueError);
  // Registration would normally write the request back, so this shows that it gave up before
  // writing.
  EXPECT_EQ(raw("auth:req-0"), stored);
}

TEST_F(RequestStore, FreeAndLockedConnectorsAnswerWithoutTheStore) {
  set_switch("RFID", "rfid_enable", 0);
  set_switch("BASIC", "locked", 1, 1);
  // Both start as the opposite of the expected answer, so the test fails if the callback does not
  // run.
  bool free = false;
  bool locked = true;
  with_volatile_server_stopped([&] {
    free = auth().is_authorized(0);
    locked = auth().is_authorized(1);
  });
  EXPECT_TRUE(free);
  EXPECT_FALSE(locked);
  // A free charger does not cover a connector that the station lacks.
  EXPECT_THROW(auth().is_authorized(2), KeyError);
}

}  // namespace
}  // namespace dcf::authorization::testing
