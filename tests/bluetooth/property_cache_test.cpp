// The cache of what the app writes over the UART service, and the application's object path.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bluetooth/property_cache.hpp"
#include "bluetooth/uart_application.hpp"
#include "log/logger.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/repr.hpp"

namespace {

using dcf::bluetooth::ESP32Mock;
using dcf::testing::LogCapture;
using dcf::toolbox::Json;

TEST(ESP32Mock, LinesAndMapOfEachAccess) {
  LogCapture log("ESP32Mock");
  ESP32Mock cache;
  EXPECT_EQ(cache.get_mock_data(), Json::object());
  cache.set_property("wifilist#DC0001", 9);
  cache.set_property("reboot#DC0001", "1");
  cache.set_property("wifilist#DC0001", 9);  // the same value again
  cache.set_property("reboot#DC0001", "it's");
  cache.set_property("", 9);
  EXPECT_FALSE(cache.is_property_set("wifilist"));
  EXPECT_TRUE(cache.is_property_set("wifilist#DC0001"));
  EXPECT_EQ(cache.get_value("wifilist"), std::nullopt);
  EXPECT_EQ(cache.get_value("reboot#DC0001"), Json("it's"));
  const std::string map = "{'wifilist#DC0001': 9, 'reboot#DC0001': \"it's\", '': 9}";
  EXPECT_EQ(dcf::toolbox::py_repr(cache.get_mock_data()), map);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "ESP32Mock created!",
                                "get_mock_data| {}",
                                "set_property wifilist#DC0001 with value 9",
                                "Creamos propiedad wifilist#DC0001 con valor 9.",
                                "set_property reboot#DC0001 with value 1",
                                "Creamos propiedad reboot#DC0001 con valor 1.",
                                "set_property wifilist#DC0001 with value 9",
                                "Poniendo propiedad wifilist#DC0001 con valor 9",
                                "set_property reboot#DC0001 with value it's",
                                "Poniendo propiedad reboot#DC0001 con valor it's",
                                "set_property  with value 9",
                                "Creamos propiedad  con valor 9.",
                                "get_value: self._esp32_mock is " + map,
                                "Property wifilist not in ESP32Mock we return None",
                                "get_value: self._esp32_mock is " + map,
                                "Property reboot#DC0001 in ESP32Mock we return it's",
                                "get_mock_data| " + map,
                            }));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.level, dcf::log::INFO) << line.message;
  }
}

TEST(ESP32Mock, KeepsTheLatestNamesAndTheirPlaces) {
  LogCapture quiet("ESP32Mock", dcf::log::CRITICAL);
  ESP32Mock cache;
  for (std::size_t i = 0; i < ESP32Mock::MAX_NAMES; ++i) {
    cache.set_property("datetime#DC0001:" + std::to_string(i), 9);
  }
  cache.set_property("datetime#DC0001:0", "again");  // in its place, nothing dropped
  ASSERT_EQ(cache.get_mock_data().size(), ESP32Mock::MAX_NAMES);
  cache.set_property("last", 9);  // one past the limit: the first stored goes
  const Json map = cache.get_mock_data();
  ASSERT_EQ(map.size(), ESP32Mock::MAX_NAMES);
  EXPECT_EQ(map.begin().key(), "datetime#DC0001:1");
  EXPECT_FALSE(map.contains("datetime#DC0001:0"));
  EXPECT_EQ(std::prev(map.end()).key(), "last");
}

TEST(ESP32Mock, ReadersOnOtherThreadsGetWholeCopies) {
  LogCapture quiet("ESP32Mock", dcf::log::CRITICAL);
  ESP32Mock cache;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      cache.set_property("name" + std::to_string(i % 300), std::to_string(i));
    }
    done = true;
  });
  std::size_t reads = 0;
  while (!done.load() || reads == 0) {
    Json copy = cache.get_mock_data();
    ASSERT_TRUE(copy.is_object());
    ASSERT_LE(copy.size(), ESP32Mock::MAX_NAMES);
    copy["mine"] = 1;  // the copy is the reader's own
    ++reads;
  }
  writer.join();
  EXPECT_FALSE(cache.is_property_set("mine"));
}

TEST(ApplicationPath, ValidNamesStayAndOthersAreEscaped) {
  const struct {
    const char* name;
    const char* path;
  } cases[] = {
      {"", "/"},
      {"ABC_123", "/ABC_123"},
      {"DC0001_DC0002", "/DC0001_DC0002"},
      {"DC-01_DC-02", "/DC_2d01_DC_2d02"},
      {"a.b c/\xc3\xb1", "/a_2eb_20c_2f_c3_b1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dcf::bluetooth::application_path(c.name), c.path) << c.name;
  }
}

}  // namespace
