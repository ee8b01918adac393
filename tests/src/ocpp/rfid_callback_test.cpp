/*
 * Publishes two card messages on the RFID tag channel and checks that the callback set on the
 * adapter gets both, in order and once, on a thread other than the test's. The reader service is
 * set up first, then the callback, and publishing waits until its subscription is seen, because
 * Redis keeps no published message for a later subscriber. Callback and test thread meet in one
 * mutex-guarded record, which the test waits on instead of sleeping.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "error_reporting/handler.hpp"
#include "rfid/handler.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/src/ocpp/adapter_fixture.hpp"
#include "toolbox/spi_lock_manager.hpp"

namespace dcf::morlan::ocpp::testing {
namespace {

using dcf::testing::RedisPair;
using evse::api::testing::subscribers;
using evse::api::testing::wait_for_subscribers;

// The RFID service of this process, on the simulated reader chip where the factory data wires
// it, made once.
void reader_service() {
  // The initialiser of a function-local static runs once per process, so later calls return at
  // once; the sockets and the SPI lock manager are set before the handler is initialised.
  static const bool made = [] {
    // Static, so that the captureless exit hook can name it; the object is never deleted, only
    // discarded at exit.
    static dcf::testing::DeviceSimulator* sim = new dcf::testing::DeviceSimulator({"mfrc522"});
    dcf::testing::clean_up_at_exit([] { sim->discard(); });
    ::setenv("DCF_SIM_DIR", sim->dir().c_str(), 1);
    const auto& pair = RedisPair::get();
    error_reporting::ErrorHandler::configure({pair.volatile_socket(), pair.persistent_socket()});
    toolbox::SpiLockManager::initialize(2);
    rfid::RfidHandler::set_store_sockets({pair.volatile_socket(), pair.persistent_socket()});
    rfid::RfidHandler::initialize(
        toolbox::parse_json(R"({"bus": 0, "device": 1, "speed": 1000000})"),
        toolbox::parse_json(R"({"reset": 13, "cs": 7, "int": 12})"));
    rfid::RfidHandler::instance();
    return true;
  }();
  (void)made;
}

// What the callback received, and on which threads.
struct Reads {
  std::mutex mutex;  // guards all below
  std::condition_variable changed;
  std::vector<Json> messages;
  std::vector<std::thread::id> threads;

  // False if fewer than `n` messages came within ten seconds. The predicate is tested before the
  // first sleep, so messages that arrived earlier count too.
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return messages.size() >= n; });
  }
};

TEST_F(AdapterTest, EveryCardReadReachesTheCallbackOnceOnAListenerThread) {
  reader_service();
  // The callback holds its own reference, so the record outlives a test that returns early at a
  // failed ASSERT.
  auto reads = std::make_shared<Reads>();
  // Counted before the callback is set: others may already listen here, and only one more than
  // this shows the new subscription.
  const int listening = subscribers(std::string(rfid::TAG_CHANNEL));
  adapter().set_rfid_read_cb([reads](const Json& message) {
    std::lock_guard guard(reads->mutex);
    reads->messages.push_back(message);
    reads->threads.push_back(std::this_thread::get_id());
    reads->changed.notify_all();
  });
  ASSERT_TRUE(wait_for_subscribers(std::string(rfid::TAG_CHANNEL), listening + 1));

  const Json first = {{"tag_id", "a1b2c3d4"}, {"registered", true}, {"local", true}};
  const Json second = {{"tag_id", "0badcafe"}, {"registered", false}, {"local", false}};
  authorization::testing::volatile_ri().publish(rfid::TAG_CHANNEL, first);
  authorization::testing::volatile_ri().publish(rfid::TAG_CHANNEL, second);
  ASSERT_TRUE(reads->wait_for(2));
  {
    // This scope frees the mutex before the listeners are stopped, since a callback still running
    // needs it to finish.
    std::lock_guard guard(reads->mutex);
    EXPECT_EQ(reads->messages, (std::vector<Json>{first, second}));
    for (const std::thread::id id : reads->threads) {
      EXPECT_NE(id, std::this_thread::get_id());
    }
  }
  rfid::RfidHandler::instance().stop_listeners();
  std::lock_guard guard(reads->mutex);
  EXPECT_EQ(reads->messages.size(), 2u);
}

}  // namespace
}  // namespace dcf::morlan::ocpp::testing
