#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/evse/tstates/tbase.hpp"
#include "tests/fixtures/device_fakes.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/evse/charge/charge_fixture.hpp"

namespace dcf::evse::testing {

// A state of connector 0 built against the recording device fakes, with the real session record,
// flags, message counter, authorisation store, fault registry, backlog and broadcast channel on
// the Redis pair, the manual clock and the station's local time in Europe/Madrid.
class StateTest : public ChargeTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  template <typename S>
  std::unique_ptr<S> make() {
    return std::make_unique<S>(tstates::StateArgs{wb, power_stage, *output, *charge, 0});
  }

  // Counts a V2G notification of the car, as the notification thread does.
  static void count(int sub_id, int times = 1);
  // The records of connector 0's cloud backlog, oldest first.
  static std::vector<std::string> backlog();
  // Opens connector 0's authorisation request.
  static void open_request();
  // Binds a card to connector 0's request.
  static void bind_card(const std::string& tag_id, std::optional<std::string> tag_name);
  // The station-wide fault records as "<code>|<message>|<resolved or open>", oldest first.
  static std::vector<std::string> faults();
  // A subscription to `channel` that the server has confirmed, so it sees every later message.
  static redis_utils::PubSub confirmed_subscription(const redis_utils::RedisInterface& server,
                                                    const std::string& channel);
  // The next `n` messages of the subscription (fewer when 10 s pass first).
  static std::vector<std::string> next_messages(redis_utils::PubSub& sub, size_t n);
  // Whether nothing more arrives within 0.3 s.
  static bool stays_quiet(redis_utils::PubSub& sub);
  // Makes connector 0 free to charge (no card reader, no payment, no OCPP) or not.
  static void free_charger(bool free);
  // The sum of the pauses taken on the manual clock.
  double slept() const;

  // A running charge with a session id and an EVCC id, as the V2G session and T1 give it.
  void start_session(std::optional<std::string> session_id = "0a1b2c3d4e5f6071");
  // The connector as the main loop leaves it in the car's demand: its charge started and the
  // output told, so that the car's targets drive it.
  void in_car_demand();

  dcf::testing::DeviceCalls calls;
  whitebeet::WhitebeetFlags flags{dcf::testing::RedisPair::get().volatile_socket()};
  dcf::testing::FakeCommModule wb{flags, calls};
  dcf::testing::FakePowerStage power_stage{calls};
  // The gate of the set-points on the fake power stage; made with the record.
  std::unique_ptr<PowerOutput> output;

 private:
  std::optional<std::string> _old_tz;
};

}  // namespace dcf::evse::testing
