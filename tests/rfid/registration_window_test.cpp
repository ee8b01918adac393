#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "redis_utils/redis_interface.hpp"
#include "rfid/handler.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/rfid/service_fixture.hpp"

namespace dcf::rfid {
namespace {

using dcf::testing::RedisPair;

class RegistrationWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ServiceWorld::get();
    RedisPair::get().flush_all();
    toolbox::Singleton<RfidHandler>::reset_instances();
    RfidHandler::initialize(testing::factory_spi(), testing::factory_gpio());
    handler = &RfidHandler::instance();
  }
  void TearDown() override { handler->stop_listeners(); }

  std::string window_field(const char* field) const {
    return volatile_ri.hget("rfid:reg_mode", field, {.conversion = false}).get<std::string>();
  }
  std::optional<std::string> name_of(const std::string& id) const {
    const Json name = persistent.hget("registered_rfid:" + id, "tag_name", {.conversion = false});
    return name.is_string() ? std::optional<std::string>(name.get<std::string>()) : std::nullopt;
  }

  platform::ManualClock manual{1'700'000'000.0, 5000.0};
  platform::ScopedClock scoped{manual};
  RfidHandler* handler = nullptr;
  redis_utils::RedisInterface volatile_ri{RedisPair::get().volatile_socket()};
  redis_utils::RedisInterface persistent{RedisPair::get().persistent_socket()};
};

TEST_F(RegistrationWindow, ExtensionKeepsTheFirstName) {
  dcf::testing::LogCapture cap("RfidHandler");
  handler->enable_register_mode("A");
  manual.advance(10.0);
  // A blocking request that extends the open window waits for that window's outcome.
  std::thread presenter([&] {
    dcf::testing::wait_until(
        [&] { return cap.contains(log::INFO, "Extending RFID registration timeout by 15 sec."); });
    EXPECT_EQ(window_field("tag"), "A");
    EXPECT_EQ(*handler->timeout_time(), 5025.0);
    handler->_process_tag_read("04a23b1c");
  });
  handler->enable_register_mode("B", true);
  presenter.join();
  EXPECT_EQ(name_of("04a23b1c"), "A");
}

TEST_F(RegistrationWindow, ACardAtOnceAfterOpeningAndTwoCardsInOneWindow) {
  dcf::testing::LogCapture cap("RfidHandler");
  handler->enable_register_mode("42");
  EXPECT_TRUE(handler->reg_mode_enabled());
  handler->_process_tag_read("04a23b1c");
  handler->_process_tag_read("11223344");  // same window: already closed by the first card
  EXPECT_EQ(name_of("04a23b1c"), "42");
  EXPECT_EQ(name_of("11223344"), std::nullopt);
  ASSERT_TRUE(dcf::testing::wait_until(
      [&] { return cap.contains(log::INFO, "RFID card registration ended"); }));
  EXPECT_EQ(window_field("timeout"), "0");
  EXPECT_EQ(window_field("tag"), "null");
  EXPECT_FALSE(handler->reg_mode_enabled());
}

TEST_F(RegistrationWindow, BlockingWindowsEndWithTheirCardOrTheirTime) {
  // A card presented during a blocking window: success.
  std::atomic<bool> done = false;
  std::thread presenter([&] {
    dcf::testing::wait_until([&] { return handler->reg_mode_enabled(); });
    handler->_process_tag_read("04a23b1c");
    done = true;
  });
  handler->enable_register_mode("Workshop", true);
  presenter.join();
  EXPECT_EQ(name_of("04a23b1c"), "Workshop");

  // No card: RegistrationTimeout at the window's end, the window closed.
  std::thread clock_mover([&] {
    dcf::testing::wait_until([&] { return handler->reg_mode_enabled(); });
    manual.advance(15.5);
  });
  EXPECT_THROW(handler->enable_register_mode("Nobody", true), RegistrationTimeout);
  clock_mover.join();
  EXPECT_EQ(window_field("timeout"), "0");
  EXPECT_EQ(window_field("tag"), "null");

  // The caller's stop: the window ends at once, closed, well before its time.
  toolbox::Event stop;
  std::thread stopper([&] {
    dcf::testing::wait_until([&] { return handler->reg_mode_enabled(); });
    stop.set();
  });
  EXPECT_THROW(handler->enable_register_mode("Stopped", true, &stop), RegistrationTimeout);
  stopper.join();
  EXPECT_EQ(window_field("tag"), "null");
  EXPECT_FALSE(handler->reg_mode_enabled());
}

}  // namespace
}  // namespace dcf::rfid
