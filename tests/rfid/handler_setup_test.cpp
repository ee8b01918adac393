#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "config/handler.hpp"
#include "redis_utils/redis_interface.hpp"
#include "rfid/handler.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/rfid/service_fixture.hpp"

namespace dcf::rfid {
namespace {

using dcf::testing::RedisPair;

class RfidServiceSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ServiceWorld::get();
    RedisPair::get().flush_all();
    toolbox::Singleton<RfidHandler>::reset_instances();
  }
  void TearDown() override {
    RfidHandler::initialize(testing::factory_spi(), testing::factory_gpio());
  }

  std::string window_field(const char* field) const {
    return ri.hget(RfidHandler::_reg_mode_key, field, {.conversion = false}).get<std::string>();
  }
  bool traced(const std::string& event) const {
    for (const std::string& line : testing::ServiceWorld::get().sim.trace_lines()) {
      if (line.ends_with(" " + event)) {
        return true;
      }
    }
    return false;
  }

  redis_utils::RedisInterface ri{RedisPair::get().volatile_socket()};
};

TEST_F(RfidServiceSetup, Constants) {
  EXPECT_EQ(TAG_CHANNEL, "rfid:tags");
  EXPECT_EQ(RfidHandler::_reg_mode_timeout, 15);
  EXPECT_EQ(RfidHandler::_tag_duplication_time, 3);
  EXPECT_EQ(RfidHandler::_reader_detection_interval, 5);
}

TEST_F(RfidServiceSetup, ConstructionCases) {
  // Before initialize: the window is closed, then construction fails and leaves no instance.
  RfidHandler::initialize(nullptr, nullptr);
  EXPECT_THROW(RfidHandler::instance(), dcf::RuntimeError);
  EXPECT_EQ(window_field("timeout"), "0");
  EXPECT_EQ(window_field("tag"), "null");

  // A settings map without an entry the reader needs.
  RfidHandler::initialize(toolbox::parse_json(R"({"bus": 0, "device": 1})"),
                          testing::factory_gpio());
  EXPECT_THROW(RfidHandler::instance(), dcf::KeyError);

  // Factory data without "cs": the reader on SPI 0.1 at 1 MHz, reset 13, IRQ 12 (Broadcom).
  RfidHandler::initialize(testing::factory_spi(),
                          toolbox::parse_json(R"({"reset": 13, "int": 12})"));
  RfidHandler& handler = RfidHandler::instance();
  EXPECT_TRUE(traced("spi0.1 speed 1000000"));
  EXPECT_TRUE(traced("gpio13 request output 1"));
  EXPECT_TRUE(traced("gpio12 request input-pull-up"));
  EXPECT_TRUE(handler.reader().check_mfrc522());

  // Once per process: a second request builds nothing and leaves the window alone; so does a
  // later initialize.
  ri.hset(RfidHandler::_reg_mode_key, "timeout", 99);
  RfidHandler::initialize(nullptr, nullptr);
  EXPECT_EQ(&RfidHandler::instance(), &handler);
  EXPECT_EQ(window_field("timeout"), "99");

  // A child forked afterwards uses the inherited instance.
  const RfidHandler* inherited = &handler;
  EXPECT_EQ(
      dcf::testing::run_in_child([&] { return &RfidHandler::instance() == inherited ? 0 : 1; }), 0);
  EXPECT_EQ(window_field("timeout"), "99");
}

}  // namespace
}  // namespace dcf::rfid
