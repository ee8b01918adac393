// The reboot, log and charge history routes over real HTTP on the Redis pair: the web process's
// own reboot scheduler and charge history, the temporary folder private to the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "redis_utils/redis_interface.hpp"
#include "system/charges.hpp"
#include "system/reboot.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/scoped_env.hpp"
#include "tests/fixtures/scoped_tz.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/webserver/setup_tabs/tab_server.hpp"
#include "toolbox/json.hpp"
#include "webserver/blueprints/setup_tabs/charges.hpp"
#include "webserver/blueprints/setup_tabs/home.hpp"
#include "webserver/blueprints/setup_tabs/log.hpp"

namespace dcf::webserver::blueprints::setup_tabs {
namespace {

using dcf::testing::Browser;
using dcf::testing::HttpReply;
using dcf::testing::RedisPair;
using toolbox::Json;
namespace fs = std::filesystem;

constexpr const char* kHeader = "id,startTime,endTime,energy,energyByHour,rfidCode,rfidName\r\n";

class TabRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    RedisPair::get().flush_all();
    system::Reboot::configure(RedisPair::get().volatile_socket(), "03:00:00", 0);
    system::Reboot::instance();
    RedisPair::get().flush_all();  // without the daily reboot that a first instance files
    system::Charges::configure(RedisPair::get().persistent_socket(), {"dev-A", "dev-B"});
    system::Charges::instance();
  }

  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // The clean-up runs once the reply is out, so the client may see it first.
  bool temp_folder_empties() const {
    return dcf::testing::wait_until([&] { return temp_files().empty(); });
  }

  // The pair and the server are made before the temporary folder is the test's own.
  redis_utils::RedisInterface volatile_ri{RedisPair::get().volatile_socket()};
  redis_utils::RedisInterface persistent_ri{RedisPair::get().persistent_socket()};
  test::TabServer server{[](framework::Blueprint& bp) {
    register_shared_home_routes(bp);
    register_shared_setup_log_routes(bp);
    register_shared_charges_routes(bp);
  }};
  dcf::testing::TempDir tmp{"web-tmp"};
  dcf::testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  dcf::testing::ScopedTz tz{"UTC0"};
  platform::ManualClock manual;  // 2023-11-14 22:13:20 UTC
  platform::ScopedClock scoped{manual};
};

TEST_F(TabRoutes, RebootFilesOneUncheckedRequestDueInTwoSeconds) {
  Browser browser = server.logged_in();
  // Refused before the view: no token, or no log-in.
  EXPECT_EQ(browser.request("POST", "/api/setup/home/reboot").status, 403);
  Browser anonymous(server.port());
  EXPECT_EQ(anonymous.request("POST", "/api/setup/home/reboot").status, 302);
  EXPECT_EQ(browser.get("/api/setup/home/reboot").status, 405);
  EXPECT_TRUE(volatile_ri.hgetall("reboot:next_reboot").empty());

  const Json scheduled{{"msg", "Reboot has been scheduled!"}};
  const HttpReply first = test::post_with_token(browser, "/api/setup/home/reboot", "", "");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(toolbox::parse_json(first.body), scheduled);
  const Json expected{{"reason", "setup_interface"}, {"scheduled_time", "2023-11-14 22:13:22"}};
  EXPECT_EQ(volatile_ri.hget("reboot:next_reboot", "skip_check"), expected);

  // A later request with a body changes nothing: the earlier one stays, and it is the only one.
  manual.advance(30.0);
  const HttpReply second = test::post_with_token(browser, "/api/setup/home/reboot",
                                                 "application/json", R"({"when": "now"})");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(toolbox::parse_json(second.body), scheduled);
  const auto stored = volatile_ri.hgetall("reboot:next_reboot");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(volatile_ri.hget("reboot:next_reboot", "skip_check"), expected);
}

TEST_F(TabRoutes, LogFileIsSentAsAttachmentUnderItsLastComponent) {
  Browser browser = server.logged_in();
  const std::string bytes = std::string("first line\n\0\xff binary tail\n", 26);
  std::ofstream(server.data().log_file, std::ios::binary) << bytes;
  const HttpReply reply = browser.get("/api/setup/log_file");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, bytes);
  EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"app.log\"");

  fs::remove(server.data().log_file);
  const HttpReply missing = browser.get("/api/setup/log_file");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.header("Content-Type").value_or("").find("application/json"),
            std::string::npos);
}

TEST_F(TabRoutes, EmptyHistoryGivesAnEmptyListAndTheHeaderRow) {
  Browser browser = server.logged_in();
  const HttpReply list = browser.get("/api/setup/charges");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[]");
  const HttpReply csv = browser.get("/api/setup/charges/download_csv");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.body, kHeader);
  EXPECT_EQ(csv.header("Content-Disposition"), "attachment; filename=\"datetime_charges.csv\"");
  EXPECT_TRUE(temp_folder_empties());
}

TEST_F(TabRoutes, SeededHistoryAsJsonAndCsv) {
  persistent_ri.hset("charge-0:sess-a", Json{{"start", "2024-05-01 08:00:00"},
                                             {"end", "2024-05-01 09:30:00"},
                                             {"energy", 12.5},
                                             {"rfid_code", "04a1b2c3"},
                                             {"rfid_name", "=HYPERLINK(\"http://x\", \"a, b\")"}});
  persistent_ri.hset("charge-1:sess-b", Json{{"start", "not a time"},
                                             {"energy", "3.0"},
                                             {"energy_by_hour", "[1.5, 2.0]"},
                                             {"rfid_code", "null"},
                                             {"rfid_name", nullptr}});
  persistent_ri.hset("charge-1:2024-05-02 07:00:00", Json{{"cp_state", "A"}});
  Browser browser = server.logged_in();

  const HttpReply list = browser.get("/api/setup/charges");
  EXPECT_EQ(list.status, 200);
  // Every value as its text, as the CSV has it: numbers and lists in their stored form; a card
  // stored as null and a value not stored at all as none (an empty field in the CSV).
  EXPECT_EQ(list.body,
            R"([{"id": "dev-B", "startTime": "not a time", "endTime": "", "energy": "3.0", )"
            R"("energyByHour": "[1.5, 2.0]", "rfidCode": null, "rfidName": null}, )"
            R"({"id": "dev-A", "startTime": "2024-05-01 08:00:00", )"
            R"("endTime": "2024-05-01 09:30:00", "energy": "12.5", "energyByHour": null, )"
            R"j("rfidCode": "04a1b2c3", "rfidName": "=HYPERLINK(\"http://x\", \"a, b\")"}, )j"
            R"({"id": "dev-B", "startTime": "2024-05-02 07:00:00", "endTime": "", )"
            R"("energy": null, "energyByHour": null, "rfidCode": null, "rfidName": null}])");
  const HttpReply csv = browser.get("/api/setup/charges/download_csv");
  EXPECT_EQ(csv.status, 200);
  // The card name cannot start a formula in a spreadsheet.
  EXPECT_EQ(csv.body, std::string(kHeader) +
                          "dev-B,not a time,,3.0,\"[1.5, 2.0]\",,\r\n"
                          "dev-A,2024-05-01 08:00:00,2024-05-01 09:30:00,12.5,,04a1b2c3,"
                          "\"'=HYPERLINK(\"\"http://x\"\", \"\"a, b\"\")\"\r\n"
                          "dev-B,2024-05-02 07:00:00,,,,,\r\n");
  EXPECT_TRUE(temp_folder_empties());
}

// A page of the history comes newest first; the whole history (no limit) oldest first, and the
// export keeps every row.
TEST_F(TabRoutes, HistoryPagesComeNewestFirstAndBadPageArgumentsAreRefused) {
  for (int day = 1; day <= 5; ++day) {
    persistent_ri.hset("charge-0:s" + std::to_string(day),
                       Json{{"start", "2024-05-0" + std::to_string(day) + " 08:00:00"}});
  }
  persistent_ri.hset("charge-0:odd", Json{{"start", "not a time"}});
  Browser browser = server.logged_in();
  const auto days = [&](const std::string& query) {
    const HttpReply reply = browser.get("/api/setup/charges" + query);
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    std::string shown;
    for (const Json& row : toolbox::parse_json(reply.body)) {
      const std::string start = row.at("startTime").get<std::string>();
      shown += start == "not a time" ? "?" : start.substr(9, 1);
    }
    return shown;
  };
  const std::pair<const char*, const char*> pages[] = {
      {"", "?12345"},
      {"?limit=2", "54"},
      {"?limit=2&offset=2", "32"},
      {"?limit=2&offset=4", "1?"},
      {"?limit=3&offset=5", "?"},
      {"?limit=9&offset=6", ""},
      {"?limit=100", "54321?"},
      // Beyond what a page answers from memory: the same rows through a file.
      {"?limit=300", "54321?"},
      {"?limit=300&offset=2", "321?"},
      {"?limit=1&offset=0", "5"},
  };
  for (const auto& [query, expected] : pages) {
    EXPECT_EQ(days(query), expected) << query;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"?limit=0", "limit must be a whole number of 1 or more, not '0'"},
      {"?limit=-1", "limit must be a whole number of 1 or more, not '-1'"},
      {"?limit=2x", "limit must be a whole number of 1 or more, not '2x'"},
      {"?limit=", "limit must be a whole number of 1 or more, not ''"},
      {"?limit=2&offset=-3", "offset must be a whole number of 0 or more, not '-3'"},
      {"?limit=99999999999999999999999",
       "limit must be a whole number of 1 or more, not "
       "'99999999999999999999999'"},
      {"?offset=2", "offset is given only with a limit"},
  };
  for (const auto& [query, why] : refused) {
    const HttpReply reply = browser.get(std::string("/api/setup/charges") + query);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_EQ(toolbox::parse_json(reply.body), (Json{{"error", why}})) << query;
  }
  const HttpReply csv = browser.get("/api/setup/charges/download_csv?limit=1");
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 7);
}

TEST_F(TabRoutes, ConcurrentDownloadsCompleteAndLeaveNoTemporaryFile) {
  for (int i = 0; i < 50; ++i) {
    persistent_ri.hset("charge-0:s" + std::to_string(i),
                       Json{{"start", "2024-05-01 08:00:" + std::to_string(10 + i)}});
  }
  const Browser browser = server.logged_in();
  const auto download_ten = [&] {
    std::vector<HttpReply> replies(10);
    std::vector<std::thread> threads;
    for (HttpReply& reply : replies) {
      threads.emplace_back([&] {
        Browser own = browser;
        reply = own.get("/api/setup/charges/download_csv");
      });
    }
    for (std::thread& t : threads) {
      t.join();
    }
    return replies;
  };
  const std::vector<HttpReply> good = download_ten();
  for (const HttpReply& reply : good) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, good[0].body);
  }
  EXPECT_EQ(std::count(good[0].body.begin(), good[0].body.end(), '\n'), 51);
  EXPECT_TRUE(temp_folder_empties());

  // A record the history cannot read fails every export: generic 500s, still no file left.
  persistent_ri.set("charge-1:broken", "not a hash");
  persistent_ri.client().command({"ZADD", system::CHARGE_INDEX_KEY, "0", "charge-1:broken"});
  for (const HttpReply& reply : download_ten()) {
    EXPECT_EQ(reply.status, 500);
  }
  EXPECT_TRUE(temp_folder_empties());
}

}  // namespace
}  // namespace dcf::webserver::blueprints::setup_tabs
