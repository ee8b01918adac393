// The pending firmware update store on the persistent server of the Redis pair: the stored text,
// reading it back by the members' names, the compare-and-delete clear, and the record's retrieve
// date and log form.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ocpp16/handlers/pending_firmware_update_handler.hpp"
#include "platform/errors.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16::testing {
namespace {

using Record = PendingFirmwareUpdate;
constexpr std::string_view KEY = "OCPP:pending_firmware_update";

class PendingFirmwareUpdateStore : public ::testing::Test {
 protected:
  void SetUp() override { dcf::testing::RedisPair::get().flush_all(); }

  std::optional<std::string> raw() const {
    const toolbox::Json text = _ri.get(KEY, {.silent = true, .conversion = false});
    return text.is_null() ? std::nullopt : std::optional<std::string>(text.get<std::string>());
  }
  void put_raw(const std::string& text) const {
    _ri.set(KEY, toolbox::Json(text), {.conversion = false});
  }

  redis_utils::RedisInterface _ri{dcf::testing::RedisPair::get().persistent_socket()};
  PendingFirmwareUpdateHandler store{dcf::testing::RedisPair::get().persistent_socket()};
};

TEST_F(PendingFirmwareUpdateStore, WritesAndReadsBack) {
  struct Case {
    std::string name;
    std::function<void()> write;
    std::optional<std::string> stored;  // none: the key is missing
    std::optional<Record> read;
  };
  const std::vector<Case> cases = {
      {"nothing stored", [] {}, std::nullopt, std::nullopt},
      {"all four, the date with its fraction and Z",
       [&] {
         store.set_firmware_update("ftp://u:p@host/fw.zip", "2024-03-05T14:07:09.000Z", 2, 30);
       },
       R"({"url": "ftp://u:p@host/fw.zip", "due_date": "2024-03-05T14:07:09.000Z", "retries": 2, )"
       R"("retry_interval": 30})",
       Record{"ftp://u:p@host/fw.zip", "2024-03-05T14:07:09.000Z", 2, 30}},
      {"numbers left out are stored as null and read as absent",
       [&] { store.set_firmware_update("http://h/ü.zip", "2024-03-05"); },
       R"({"url": "http://h/\u00fc.zip", "due_date": "2024-03-05", "retries": null, )"
       R"("retry_interval": null})",
       Record{"http://h/ü.zip", "2024-03-05", std::nullopt, std::nullopt}},
      {"a second request replaces the first",
       [&] {
         store.set_firmware_update("http://h/a.zip", "2024-03-05T00:00:00Z", 1, 1);
         store.set_firmware_update("http://h/b.zip", "2025-01-01T00:00:00Z", 0, 0);
       },
       R"({"url": "http://h/b.zip", "due_date": "2025-01-01T00:00:00Z", "retries": 0, )"
       R"("retry_interval": 0})",
       Record{"http://h/b.zip", "2025-01-01T00:00:00Z", 0, 0}},
      {"a missing member reads as absent, not 0; others ignored, order free",
       [&] { put_raw(R"({"extra": 1, "due_date": "2024-03-05T14:07:09Z", "url": "x"})"); },
       R"({"extra": 1, "due_date": "2024-03-05T14:07:09Z", "url": "x"})",
       Record{"x", "2024-03-05T14:07:09Z", std::nullopt, std::nullopt}},
      {"the empty text reads as none", [&] { put_raw(""); }, "", std::nullopt},
      {"clear removes it",
       [&] {
         store.set_firmware_update("x", "y");
         store.clear_firmware_update();
         store.clear_firmware_update();  // nothing stored: nothing happens
       },
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dcf::testing::RedisPair::get().flush_all();
    c.write();
    EXPECT_EQ(raw(), c.stored);
    EXPECT_EQ(store.get_firmware_update(), c.read);
    EXPECT_EQ(raw(), c.stored);  // reading removes nothing
  }
}

TEST_F(PendingFirmwareUpdateStore, ValuesThatAreNoRequestFailToReadAndStay) {
  for (const std::string& text :
       std::vector<std::string>{"not json", "[1, 2]", R"({"url": 5, "due_date": "x"})",
                                R"({"url": "x", "due_date": "y", "retries": "2"})"}) {
    SCOPED_TRACE(text);
    put_raw(text);
    EXPECT_THROW(store.get_firmware_update(), dcf::Error);
    EXPECT_EQ(raw(), text);
  }
}

TEST_F(PendingFirmwareUpdateStore, ClearWithTheTextReadRemovesOnlyThatRequest) {
  store.set_firmware_update("http://h/a.zip", "2024-03-05T00:00:00Z", 0, 0);
  const std::string first = *store.get_stored_text();
  store.set_firmware_update("http://h/b.zip", "2024-03-05T00:00:00Z", 0, 0);
  EXPECT_FALSE(store.clear_firmware_update(first));
  EXPECT_EQ(store.get_firmware_update()->url, "http://h/b.zip");
  EXPECT_TRUE(store.clear_firmware_update(*store.get_stored_text()));
  EXPECT_EQ(raw(), std::nullopt);
  EXPECT_FALSE(store.clear_firmware_update(first));  // nothing stored
}

TEST_F(PendingFirmwareUpdateStore, AStoreWithoutSocketWorksOnTheStationsPersistentServer) {
  for (const std::optional<std::string_view> sock :
       {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    const PendingFirmwareUpdateHandler fallback(sock);
    try {
      fallback.get_stored_text();  // a read: a server there, if any, is left as it is
    } catch (const dcf::ConnectionError& e) {
      EXPECT_NE(std::string(e.what()).find("/var/run/redis/persistent/redis-server.sock"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(PendingFirmwareUpdateRecord, RetrieveDateAndLogForm) {
  using std::chrono::milliseconds;
  using std::chrono::sys_days;
  const auto at_09 = sys_days(std::chrono::year(2024) / 3 / 5) + std::chrono::hours(14) +
                     std::chrono::minutes(7) + std::chrono::seconds(9);
  EXPECT_EQ(Record({.url = "u", .due_date = "2024-03-05T14:07:09Z"}).due_date_dt().instant(),
            at_09);
  EXPECT_EQ(Record({.url = "u", .due_date = "2024-03-05T14:07:09.5Z"}).due_date_dt().instant(),
            at_09 + milliseconds(500));
  const Record record{.url = "u", .due_date = "2024-03-05T14:07:09Z"};
  EXPECT_TRUE(record.due_date_dt().aware());
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("soon")}) {
    const Record unreadable{.url = "u", .due_date = bad};
    for (int use = 0; use < 2; ++use) {
      try {
        unreadable.due_date_dt();
        ADD_FAILURE() << "read";
      } catch (const dcf::ValueError& e) {
        EXPECT_STREQ(e.what(), "no valid date format found");
      }
    }
  }

  EXPECT_EQ(Record({"ftp://user:secret@host:21/fw/", "2024-03-05T14:07:09Z", 2, 30}).repr(),
            "PendingFirmwareUpdate(url='ftp://user:***@host:21/fw/', "
            "due_date='2024-03-05T14:07:09Z', retries=2, retry_interval=30)");
  EXPECT_EQ(Record({std::nullopt, std::nullopt, std::nullopt, std::nullopt}).repr(),
            "PendingFirmwareUpdate(url=None, due_date=None, retries=None, retry_interval=None)");
}

}  // namespace
}  // namespace dcf::ocpp16::testing
