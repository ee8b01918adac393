#include "app/volatile_store_start.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/fixtures/redis_pair.hpp"

namespace {

using dcf::testing::RedisPair;

class VolatileStoreStart : public ::testing::Test {
 protected:
  void SetUp() override { RedisPair::get().flush_all(); }
  void TearDown() override { RedisPair::get().flush_all(); }

  std::string command(const std::vector<std::string>& args) const {
    return RedisPair::get().volatile_server().command(args);
  }
};

// A program killed mid-charge leaves a running count above the persistent register; the next
// start must still find it, to the digit, and nothing else of the last run.
TEST_F(VolatileStoreStart, KeepsOpenChargesAndMeterCountsOnly) {
  command({"HSET", "charge-0:current", "start", "1766170000.5", "session_id", "e1467e18"});
  command({"HSET", "meter-0", "energy", "5.7915943444444453", "amperage", "31.5", "voltage", "400",
           "charge_start_energy", "0"});
  command({"HSET", "meter-1", "amperage", "0"});
  command({"SET", "static_cfg:INTERNAL.n_connectors", "2"});
  command({"HSET", "charge-1:last", "end", "1766170001"});

  dcf::app::empty_volatile_store_for_start(
      dcf::redis_utils::RedisInterface(RedisPair::get().volatile_socket()));

  EXPECT_EQ(command({"HGET", "charge-0:current", "start"}), "$12\r\n1766170000.5\r\n");
  EXPECT_EQ(command({"HGET", "charge-0:current", "session_id"}), "$8\r\ne1467e18\r\n");
  EXPECT_EQ(command({"HGETALL", "meter-0"}), "*2\r\n$6\r\nenergy\r\n$18\r\n5.7915943444444453\r\n");
  for (const char* gone : {"meter-1", "static_cfg:INTERNAL.n_connectors", "charge-1:last"}) {
    EXPECT_EQ(command({"EXISTS", gone}), ":0\r\n") << gone;
  }
}

}  // namespace
