#include "system/charges.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "log/log_handler.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/system/station_fixture.hpp"

namespace dcf::system {
namespace {

using dcf::testing::LogCapture;
using dcf::testing::RedisPair;
using testing::ScopedTz;
using toolbox::Json;
namespace fs = std::filesystem;

class ChargesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::LogHandler::instance().get_logger("Charges");
    RedisPair::get().flush_all();
    Charges::configure(RedisPair::get().persistent_socket(), {"dev-A", "dev-B"});
    charges = &Charges::instance();
  }
  // Stores a record as the charging process does: texts unchanged, numbers as JSON.
  void save(const std::string& key, Json fields) const { persistent.hset(key, fields); }
  // A record with the charging process's own eight fields.
  Json record(const std::string& start, const std::string& end, double energy) const {
    return Json{{"start", start},    {"end", end},     {"energy", energy},  {"cp_state", "C"},
                {"session_id", "s"}, {"evcc_id", "e"}, {"initial_soc", 20}, {"final_soc", 80}};
  }
  std::vector<std::string> start_times(bool newest_first) const {
    std::vector<std::string> out;
    for (const Json& row : charges->get_ordered_charges(newest_first)) {
      out.push_back(row["id"].get<std::string>() + " " + row["startTime"].get<std::string>());
    }
    return out;
  }

  redis_utils::RedisInterface persistent{RedisPair::get().persistent_socket()};
  Charges* charges = nullptr;  // built once configured
  ScopedTz tz{"UTC0"};
};

TEST_F(ChargesTest, RowsComeFromTheSavedRecordWithDefaultsAndDeviceIds) {
  LogCapture log("Charges", log::WARNING);
  save("charge-1:sess-1", record("2024-05-01 08:00:00", "2024-05-01 09:30:00", 12345.5));
  save("charge-0:2024-05-01 10:00:00", {{"cp_state", "A"}});
  save("charge-7:sess-7", Json{{"start", "2024-05-02 08:00:00"},
                               {"energy_by_hour", "[1.5, 2.0]"},
                               {"rfid_code", "\"null\""},
                               {"rfid_name", "null"}});
  for (const char* bad : {"charge", "chargeA:x", "charge-x:y"}) {
    save(bad, {{"energy", 1}});
  }

  const std::vector<Json> rows = charges->get_ordered_charges();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].dump(),
            R"({"id":"dev-B","startTime":"2024-05-01 08:00:00","endTime":"2024-05-01 09:30:00",)"
            R"("energy":12345.5,"energyByHour":null,"rfidCode":null,"rfidName":null})");
  // Without "start", the key's tail; a value that was not stored is none, not a measured 0.
  EXPECT_EQ(rows[1].dump(),
            R"({"id":"dev-A","startTime":"2024-05-01 10:00:00","endTime":"","energy":null,)"
            R"("energyByHour":null,"rfidCode":null,"rfidName":null})");
  // A connector without a device id is listed with "-"; "null" as text gives "", JSON null none.
  EXPECT_EQ(rows[2].dump(),
            R"({"id":"-","startTime":"2024-05-02 08:00:00","endTime":"","energy":null,)"
            R"("energyByHour":[1.5,2.0],"rfidCode":"","rfidName":null})");
  for (const char* bad : {"charge", "chargeA:x", "charge-x:y"}) {
    EXPECT_TRUE(log.contains(log::WARNING, std::string("Invalid charge key format: ") + bad));
  }
}

TEST_F(ChargesTest, StartTimesAreLocalAndTheOrderIsStableBothWays) {
  ScopedTz madrid("CET-1CEST,M3.5.0,M10.5.0/3");
  save("charge-0:a", record("2024-07-01 08:00:00", "2024-07-01 08:30:00", 1));  // summer: +2
  save("charge-0:b", record("2024-01-10 08:00:00", "2024-01-10 23:30:00", 2));  // winter: +1
  save("charge-1:c", record("2024-07-01 08:00:00", "2024-07-01 09:00:00", 3));  // same as a
  save("charge-1:d", {{"start", "not a time"}});
  save("charge-0:e", {{"energy", 5}});  // start from the tail, which does not read as a time
  const auto rows = charges->get_ordered_charges();
  EXPECT_EQ(rows[2]["startTime"], "2024-01-10 09:00:00");
  EXPECT_EQ(rows[2]["endTime"], "2024-01-11 00:30:00");  // across midnight

  // Equal keys (the two that do not read, the two at the same time) keep the server's listing
  // order in both directions, so each pair comes in the same order both ways.
  const auto up = start_times(false);
  const auto down = start_times(true);
  ASSERT_EQ(up.size(), 5u);
  ASSERT_EQ(down.size(), 5u);
  const std::vector<std::string> unread(up.begin(), up.begin() + 2);
  EXPECT_EQ((std::set<std::string>(unread.begin(), unread.end())),
            (std::set<std::string>{"dev-B not a time", "dev-A e"}));
  EXPECT_EQ(up[2], "dev-A 2024-01-10 09:00:00");
  EXPECT_EQ((std::set<std::string>(up.begin() + 3, up.end())),
            (std::set<std::string>{"dev-A 2024-07-01 10:00:00", "dev-B 2024-07-01 10:00:00"}));
  EXPECT_EQ(down, (std::vector{up[3], up[4], up[2], up[0], up[1]}));
}

// 600 records in groups of up to seven with one start, their keys in another order than their
// starts, and ten that have no start to read: every page, also one that cuts a group or crosses
// the reader's batches, is the slice of the whole listing at its place; equal starts come in key
// order both ways.
TEST_F(ChargesTest, PagesAndTheWholeListingFollowTheOrderAcrossTiesAndBatches) {
  constexpr int RECORDS = 600;
  struct Seeded {
    double start;  // minutes; the earliest for a start that does not read
    std::string key;
    int energy;
  };
  std::vector<Seeded> seeded;
  for (int i = 0; i < RECORDS; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "charge-%d:r%03d", i % 2, i);
    const int minute = (i * 37 % RECORDS) / 7;
    char start[32];
    std::snprintf(start, sizeof start, "2024-05-01 %02d:%02d:00", minute / 60, minute % 60);
    const bool reads = i < RECORDS - 10;
    save(key, Json{{"start", reads ? start : "not a time"}, {"energy", i}});
    seeded.push_back({reads ? minute : -1.0, key, i});
  }
  const auto expected = [&](bool newest_first) {
    std::vector<Seeded> order = seeded;
    std::sort(order.begin(), order.end(), [&](const Seeded& a, const Seeded& b) {
      if (a.start != b.start) {
        return newest_first ? a.start > b.start : a.start < b.start;
      }
      return a.key < b.key;
    });
    std::vector<int> energies;
    for (const Seeded& s : order) {
      energies.push_back(s.energy);
    }
    return energies;
  };
  const auto energies = [](const std::vector<Json>& rows) {
    std::vector<int> out;
    for (const Json& row : rows) {
      out.push_back(row.at("energy").get<int>());
    }
    return out;
  };
  for (const bool newest_first : {false, true}) {
    const std::vector<int> whole = expected(newest_first);
    ASSERT_EQ(energies(charges->get_ordered_charges(newest_first)), whole) << newest_first;
    for (const size_t offset :
         {0, 1, 5, 6, 7, 8, 250, 253, 255, 256, 257, 511, 512, 513, 589, 590, 595, 599, 600, 601}) {
      for (const size_t limit : {1, 2, 7, 51}) {
        const size_t first = std::min<size_t>(offset, RECORDS);
        const size_t last = std::min<size_t>(offset + limit, RECORDS);
        EXPECT_EQ(energies(charges->get_charges_page(newest_first, offset, limit)),
                  std::vector<int>(whole.begin() + first, whole.begin() + last))
            << "newest first " << newest_first << ", offset " << offset << ", limit " << limit;
      }
    }
  }
}

// Records of a store from before the index (stored as they were, without it) are entered at the
// first reading, and only then; a record removed by hand leaves the index at the next reading
// that meets it, and its page is filled from the rows after it.
TEST_F(ChargesTest, AnExistingHistoryIsIndexedOnceAndRecordsRemovedByHandLeaveIt) {
  for (int day = 1; day <= 5; ++day) {
    save("charge-0:s" + std::to_string(day),
         record("2024-05-0" + std::to_string(day) + " 08:00:00", "", day));
  }
  save("chargeA:x", {{"energy", 1}});
  LogCapture log("Charges", log::INFO);
  const auto days = [&](size_t offset, size_t limit) {
    std::string shown;
    for (const Json& row : charges->get_charges_page(true, offset, limit)) {
      shown += row["startTime"].get<std::string>().substr(9, 1);
    }
    return shown;
  };
  EXPECT_EQ(days(0, 3), "543");
  EXPECT_EQ(days(3, 3), "21");
  const std::vector<std::string> lines = log.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Indexed 5 saved charges by their start"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Invalid charge key format: chargeA:x"), 1);
  EXPECT_EQ(persistent.exists({std::string(CHARGE_INDEX_BUILT_KEY)}), 1);

  persistent.delete_({"charge-0:s5", "charge-0:s3"});
  EXPECT_EQ(days(0, 3), "421");
  EXPECT_EQ(persistent.client().command({"ZCARD", CHARGE_INDEX_KEY})->integer, 3);
}

TEST_F(ChargesTest, CsvQuotesWhatNeedsItAndDisarmsFormulasInCardFields) {
  save("charge-0:1", Json{{"start", "2024-05-01 08:00:00"},
                          {"end", "2024-05-01 09:00:00"},
                          {"energy", 100.0},
                          {"rfid_code", "=HYPERLINK(\"x\")"},
                          {"rfid_name", "Smith, \"Jo\"\r\nline"}});
  save("charge-1:2", Json{{"start", "2024-05-02 08:00:00"},
                          {"energy", 7},
                          {"energy_by_hour", "-3"},
                          {"rfid_code", "+34"},
                          {"rfid_name", "@me"}});
  save("charge-1:3", Json{{"start", "2024-05-03 08:00:00"},
                          {"energy", 0.5},
                          {"rfid_code", "-1"},
                          {"rfid_name", "\tTab"}});
  const std::string golden =
      "id,startTime,endTime,energy,energyByHour,rfidCode,rfidName\r\n"
      "dev-A,2024-05-01 08:00:00,2024-05-01 09:00:00,100.0,,\"'=HYPERLINK(\"\"x\"\")\","
      "\"Smith, \"\"Jo\"\"\r\nline\"\r\n"
      "dev-B,2024-05-02 08:00:00,,7,-3,'+34,'@me\r\n"
      "dev-B,2024-05-03 08:00:00,,0.5,,-1,'\tTab\r\n";

  dcf::testing::TempDir dir("charges-csv");
  const std::string given = (dir / "out.csv").string();
  std::ofstream(given) << "older and longer content that must go away entirely\n";
  EXPECT_EQ(charges->save_csv(given), std::pair(given, std::string("out.csv")));
  EXPECT_EQ(dcf::testing::read_file(given), golden);

  LogCapture log("Charges", log::INFO);
  const auto [path, name] = charges->save_csv(std::nullopt, true);
  EXPECT_EQ(fs::path(path).parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(path.ends_with(".csv"));
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(charges_\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d\.csv)")))
      << name;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = dcf::testing::read_file(path);
  EXPECT_TRUE(
      text.starts_with("id,startTime,endTime,energy,energyByHour,rfidCode,rfidName\r\n"
                       "dev-B,2024-05-03"));
  EXPECT_TRUE(log.contains(log::INFO, "Saved temporarily 3 charges to " + path));
  fs::remove(path);

  RedisPair::get().flush_all();
  const auto empty = charges->save_csv(given);
  EXPECT_EQ(dcf::testing::read_file(given),
            "id,startTime,endTime,energy,energyByHour,rfidCode,rfidName\r\n");
  EXPECT_TRUE(log.contains(log::INFO, "Saved temporarily 0 charges to " + given));
}

// A new temporary file that cannot be written whole (here: beyond the file size limit of the
// process) is removed before the error reaches the caller, who never learnt its name; a given
// file that cannot be written whole keeps its earlier content.
TEST_F(ChargesTest, FailedExportLeavesNoTemporaryFile) {
  for (int i = 0; i < 20; ++i) {
    save("charge-0:" + std::to_string(i), Json{{"start", "2024-05-01 08:00:00"}});
  }
  dcf::testing::TempDir tmp("charges-tmp");
  dcf::testing::TempDir out("charges-out");
  const std::string given = (out / "charges.csv").string();
  std::ofstream(given) << "what the file held\n";
  const int status = dcf::testing::run_in_child([&] {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit { 64, 64 };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto too_large = [](const auto& export_now) {
      try {
        export_now();
      } catch (const OSError& e) {
        return std::string_view(e.what()).find("File too large") != std::string_view::npos;
      }
      return false;
    };
    if (!too_large([&] { charges->save_csv(); })) {
      return 1;
    }
    // A given file keeps what it held, and nothing is left beside it.
    if (!too_large([&] { charges->save_csv(given); })) {
      return 2;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_EQ(dcf::testing::read_file(given), "what the file held\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace dcf::system
