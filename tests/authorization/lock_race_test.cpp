#include <gtest/gtest.h>

#include <string>

#include "redis_utils/lock.hpp"
#include "tests/authorization/auth_fixture.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"

namespace dcf::authorization::testing {
namespace {

using LockRace = AuthTest;

// A child process changes the request the way the binding operations do (read, change, write
// under the connector's lock), counting up the idTag of an OCPP binding, while this process opens,
// registers and deletes the request over and over. A write-back of a request read before a reset
// would bring it back; a registration that overwrote the child's change would lose a count.
TEST_F(LockRace, BindingChangesRaceResetsAndRegistrations) {
  clock_scope.reset();  // both processes on the real clock
  station().set_config("AUTH", "evcc_id_whitelist", Json::array(), 0);
  const std::string stop_key = "test:stop";
  const pid_t child = dcf::testing::start_child([&] {
    Authorization& own = Authorization::instance();
    volatile_ri().set("test:ready", Json("1"));
    std::optional<double> epoch;  // the request the child last wrote, by its creation stamp
    int64_t written = 0;
    int changes = 0;
    while (raw(stop_key).is_null()) {
      redis_utils::LockGuard guard(own._auth_req_lock(0));
      std::optional<AuthRequest> r = own.get_auth_request(0);
      if (!r) {
        continue;
      }
      const int64_t seen = r->ocpp_transaction ? std::stoll(r->ocpp_transaction->id_tag) : 0;
      if (epoch == r->timestamp && seen != written) {
        std::fprintf(stderr, "binding lost: wrote %lld, read %lld\n", (long long)written,
                     (long long)seen);
        return 1;
      }
      epoch = r->timestamp;
      written = seen + 1;
      r->ocpp_transaction.emplace(std::to_string(written));
      own._store_auth_request(*r);
      ++changes;
    }
    return changes > 0 ? 0 : 2;
  });
  ASSERT_TRUE(dcf::testing::wait_until([&] { return !raw("test:ready").is_null(); }));
  int returned = 0;
  for (int round = 0; round < 40; ++round) {
    auth().create_authorization_request(0);
    // The child works on each new request before it is registered and deleted.
    ASSERT_TRUE(dcf::testing::wait_until([&] {
      const std::optional<AuthRequest> r = auth().get_auth_request(0);
      return r && r->ocpp_transaction;
    }));
    auth().register_charge_session(0, "3f2a9c0d5e7b1146", "0a");
    auth().register_charge_session(0, "3f2a9c0d5e7b1147", "0b");
    auth().authorization_reset(0);
    if (!raw("auth:req-0").is_null()) {
      ++returned;
    }
  }
  volatile_ri().set(stop_key, Json("1"));
  EXPECT_EQ(dcf::testing::wait_child(child), 0);
  EXPECT_EQ(returned, 0);
  EXPECT_TRUE(raw("auth:req-0").is_null());
}

}  // namespace
}  // namespace dcf::authorization::testing
