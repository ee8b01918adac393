#include "tests/src/evse/tstates/state_fixture.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "cloudiot/backlog.hpp"
#include "error_reporting/handler.hpp"
#include "ocpp16/handlers/broadcast_handler.hpp"
#include "src/authorization/authorization.hpp"
#include "src/evse/framing/message_counter.hpp"
#include "system/reboot.hpp"
#include "tests/fixtures/log_capture.hpp"

namespace dcf::evse::testing {

namespace {

// The services the states take as singletons, pointed at the Redis pair before their first use.
void configure_services() {
  static const bool done = [] {
    const auto& pair = dcf::testing::RedisPair::get();
    authorization::Authorization::configure(pair.volatile_socket(), pair.persistent_socket());
    system::Reboot::configure(pair.volatile_socket(), "03:00:00", 0);
    error_reporting::ErrorHandlerSettings settings;
    settings.volatile_sock = pair.volatile_socket();
    settings.persistent_sock = pair.persistent_socket();
    error_reporting::ErrorHandler::configure(settings);
    cloudiot::Backlog::configure(pair.persistent_socket());
    ocpp16::BroadcastHandler::configure(pair.persistent_socket());
    return true;
  }();
  (void)done;
}

}  // namespace

void StateTest::SetUp() {
  configure_services();
  if (const char* tz = std::getenv("TZ")) {
    _old_tz = tz;
  }
  ::setenv("TZ", "Europe/Madrid", 1);
  ::tzset();
  ChargeTest::SetUp();
  output = std::make_unique<PowerOutput>(power_stage, *charge);
  framing::MessageCounter::instance().reset();
}

void StateTest::TearDown() {
  output.reset();
  ChargeTest::TearDown();
  if (_old_tz) {
    ::setenv("TZ", _old_tz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

void StateTest::count(int sub_id, int times) {
  for (int i = 0; i < times; ++i) {
    framing::MessageCounter::instance().register_msg(tstates::V2G_MOD_ID, sub_id);
  }
}

std::vector<std::string> StateTest::backlog() {
  return persistent_server().lrange(cloudiot::Backlog::key(0), 0, -1);
}

void StateTest::open_request() {
  authorization::Authorization::instance().create_authorization_request(0);
}

void StateTest::bind_card(const std::string& tag_id, std::optional<std::string> tag_name) {
  auto& auth = authorization::Authorization::instance();
  auto request = auth.get_auth_request(0).value();
  request.rfid_transaction.emplace(rfid::RfidTag(tag_id, std::move(tag_name)));
  auth._store_auth_request(request);
}

std::vector<std::string> StateTest::faults() {
  std::vector<std::string> out;
  for (const auto& key : persistent_server().keys("error:0:*")) {
    const auto record =
        error_reporting::ErrorData::from_dict(stored_hash(persistent_server(), key));
    out.push_back(std::string(error_reporting::error_code_name(record.code)) + "|" +
                  record.message + "|" + (record.resolution_timestamp ? "resolved" : "open"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

redis_utils::PubSub StateTest::confirmed_subscription(const redis_utils::RedisInterface& server,
                                                      const std::string& channel) {
  redis_utils::PubSub sub = server.pubsub();
  sub.subscribe(channel);
  for (int tries = 0; tries < 50; ++tries) {
    if (auto message = sub.get_message(0.2)) {
      if (message->type == "subscribe") {
        return sub;
      }
    }
  }
  throw std::runtime_error("no confirmation of the subscription to " + channel);
}

std::vector<std::string> StateTest::next_messages(redis_utils::PubSub& sub, size_t n) {
  std::vector<std::string> messages;
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (messages.size() < n && std::chrono::steady_clock::now() < patience) {
    if (auto message = sub.get_message(0.5)) {
      messages.push_back(message->data);
    }
  }
  return messages;
}

bool StateTest::stays_quiet(redis_utils::PubSub& sub) {
  const auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < quiet) {
    if (sub.get_message(0.1)) {
      return false;
    }
  }
  return true;
}

void StateTest::free_charger(bool free) {
  charging_store().set_config("RFID", "rfid_enable", free ? 0 : 1);
  // The authorisation follows the setting through its change listener.
  const dcf::testing::LogCapture quiet("Authorization", log::CRITICAL);
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (authorization::Authorization::instance().is_free_charger() != free) {
    if (std::chrono::steady_clock::now() > patience) {
      throw std::runtime_error("the authorisation did not follow rfid_enable");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

double StateTest::slept() const {
  double total = 0;
  for (double s : clock.sleeps()) {
    total += s;
  }
  return total;
}

void StateTest::start_session(std::optional<std::string> session_id) {
  if (session_id) {
    charge->session_id(*session_id);
  }
  charge->evcc_id("00aabbccddee");
  charge->start();
}

void StateTest::in_car_demand() {
  charge->start();
  output->demand_phase(true);
}

}  // namespace dcf::evse::testing
