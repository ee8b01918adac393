#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "log/formatter.hpp"
#include "log/handlers.hpp"
#include "log/log_handler.hpp"
#include "log/log_writer.hpp"
#include "network/networkmonitor.hpp"
#include "network/settings.hpp"
#include "platform/clock.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::network::testing {
namespace {

namespace fs = std::filesystem;
using dcf::testing::TempDir;
using toolbox::Json;
using Lines = std::vector<std::string>;

constexpr int64_t MB = NetworkMonitor::_CONV_MB;

// The monitor's lines as the station writes them: the production format, time stamp cut off.
class LineRecorder : public log::FormattingHandler {
 public:
  LineRecorder() { set_formatter(std::make_unique<log::CustomFormatter>(log::kProductionFormat)); }
  Lines take() {
    std::lock_guard lock(_mutex);
    Lines taken;
    taken.swap(_lines);
    return taken;
  }

 protected:
  void emit(const log::LogRecord& record) override {
    std::string line;
    format(record, line);
    std::lock_guard lock(_mutex);
    _lines.push_back(line.substr(line.find(" [") + 1));  // after "YYYY-MM-DD HH:MM:SS,mmm"
  }

 private:
  std::mutex _mutex;
  Lines _lines;
};

// A fake /sys with the interfaces' counters, the log folder, and the monitor's lines.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger.set_level(log::INFO);
    logger.add_handler(recorder);
    set_fs_root(root.path());
    fs::create_directories(logs);
  }
  void TearDown() override {
    logger.remove_handler(recorder.get());
    set_fs_root("/");
  }
  // The interface's counters, on the interface of that name there is (one with the next index
  // when there is none).
  void counters(const std::string& iface, int64_t tx, int64_t rx) {
    const fs::path dir = root / ("sys/class/net/" + iface);
    if (!fs::exists(dir / "ifindex")) {
      root.write("sys/class/net/" + iface + "/ifindex", std::to_string(++last_index) + "\n");
    }
    root.write("sys/class/net/" + iface + "/statistics/tx_bytes", std::to_string(tx) + "\n");
    root.write("sys/class/net/" + iface + "/statistics/rx_bytes", std::to_string(rx) + "\n");
  }
  void remove(const std::string& iface) { fs::remove_all(root / ("sys/class/net/" + iface)); }
  // The interface made anew, as the modem's after its reset: another index, counters from 0.
  void recreate(const std::string& iface) {
    remove(iface);
    counters(iface, 0, 0);
  }
  Lines messages() {
    Lines result;
    for (const std::string& line : recorder->take()) {
      result.push_back(line.substr(line.find("]: ") + 3));
    }
    return result;
  }

  int last_index = 1;

  TempDir root{"dcf-monitor"};
  fs::path logs = root / "logs";
  log::Logger& logger = log::LogHandler::instance().get_logger("NetworkMonitor");
  std::shared_ptr<LineRecorder> recorder = std::make_shared<LineRecorder>();
};

TEST_F(MonitorTest, AmountsInTheProductionLines) {
  const std::tuple<int64_t, const char*> cases[] = {
      {0, "0.0"},        {7'864'320, "7.5"}, {12 * MB, "12.0"},    {12'939'428, "12.34"},
      {131'072, "0.12"}, {393'216, "0.38"},  {10'485'760, "10.0"},
  };
  for (const auto& [sent, text] : cases) {
    SCOPED_TRACE(text);
    fs::remove(logs / NetworkMonitor::USAGE_FILE);
    // 1.5 MB sent and 1000 bytes received before the start.
    counters("eth0", 1'572'864, 1000);
    NetworkMonitor monitor(logs.string(), {"eth0"});
    EXPECT_EQ(recorder->take(),
              Lines{"[INFO][NetworkMonitor]: NetworkMonitor created with interfaces: ['eth0']"});
    counters("eth0", 1'572'864 + sent, 1000);
    monitor.handle_network_monitoring(true);
    EXPECT_EQ(
        recorder->take(),
        (Lines{std::string("[INFO][NetworkMonitor]: Total TX (upload): ") + text + " Mb",
               "[INFO][NetworkMonitor]: Total RX (download): 0.0 Mb",
               std::string("[INFO][NetworkMonitor]: Interface eth0 TX (upload): ") + text + " Mb",
               "[INFO][NetworkMonitor]: Interface eth0 RX (download): 0.0 Mb"}));
  }
}

struct Step {
  int64_t tx_mb_thousandths;  // total sent since the start, in thousandths of a MB
  bool forced;
  Lines lines;  // the messages of the cycle
};

TEST_F(MonitorTest, ThresholdTable) {
  const auto bytes = [](int64_t thousandths) { return thousandths * MB / 1000; };
  const auto tx_line = [](const char* mb) {
    return std::string("Total TX (upload): ") + mb + " Mb";
  };
  const auto iface = [](const char* up, const char* down) {
    return Lines{std::string("Interface eth0 TX (upload): ") + up + " Mb",
                 std::string("Interface eth0 RX (download): ") + down + " Mb"};
  };
  const auto join = [](Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Table {
    const char* name;
    std::vector<Step> steps;
  };
  const Table tables[] = {
      {"10.0 and 10.004 write nothing, 10.01 writes",
       {{10'000, false, {}},
        {10'004, false, {}},
        {10'010, false, join({tx_line("10.01")}, iface("10.01", "0.0"))},
        {20'000, false, {}}}},
      {"a jump from 5 to 35 MB: one line, the next one past 40 MB",
       {{5'000, false, {}},
        {35'000, false, join({tx_line("35.0")}, iface("35.0", "0.0"))},
        {35'000, false, {}},
        {40'000, false, {}},
        {40'010, false, join({tx_line("40.01")}, iface("40.01", "0.0"))}}},
      {"a forced cycle writes everything and leaves the thresholds where the totals are",
       {{0, true, join({tx_line("0.0"), "Total RX (download): 0.0 Mb"}, iface("0.0", "0.0"))},
        {15'000, false, join({tx_line("15.0")}, iface("15.0", "0.0"))},
        {18'000, true,
         join({tx_line("18.0"), "Total RX (download): 0.0 Mb"}, iface("18.0", "0.0"))},
        {20'010, false, join({tx_line("20.01")}, iface("20.01", "0.0"))}}},
  };
  for (const Table& table : tables) {
    SCOPED_TRACE(table.name);
    fs::remove(logs / NetworkMonitor::USAGE_FILE);
    counters("eth0", 0, 0);
    NetworkMonitor monitor(logs.string(), {"eth0"});
    recorder->take();
    for (const Step& step : table.steps) {
      SCOPED_TRACE(step.tx_mb_thousandths);
      counters("eth0", bytes(step.tx_mb_thousandths), 0);
      monitor.handle_network_monitoring(step.forced);
      Lines messages;
      for (const std::string& line : recorder->take()) {
        messages.push_back(line.substr(line.find("]: ") + 3));
      }
      EXPECT_EQ(messages, step.lines);
    }
  }
}

TEST_F(MonitorTest, InterfacesThatComeAndGoAndTheCurrentRecord) {
  counters("eth0", 3 * MB, 0);
  counters("wlan0", MB, 2 * MB);
  NetworkMonitor monitor(logs.string(), {"eth0", "wlan0", "4g"});  // no 4g yet
  EXPECT_EQ(monitor.get_consumed_data().dump(),
            R"({"current":{"eth0_upload":0,"eth0_download":0,"wlan0_upload":0,)"
            R"("wlan0_download":0,"4g_upload":0,"4g_download":0,"total_upload":0,)"
            R"("total_download":0}})");
  // Nothing passed its threshold: nothing written, the record unchanged.
  monitor.handle_network_monitoring();
  recorder->take();
  EXPECT_EQ(monitor.get_consumed_data()["current"]["eth0_upload"].dump(), "0");

  counters("4g", 12 * MB, MB / 2);  // created since: all of it counts
  remove("wlan0");                  // gone: what it counted stays, nothing is taken off
  remove("eth0");
  counters("eth0", MB / 2, 0);  // re-created from zero: what it counts now adds
  monitor.handle_network_monitoring();
  Lines messages;
  for (const std::string& line : recorder->take()) {
    messages.push_back(line.substr(line.find("]: ") + 3));
  }
  // Upload 0.5 + 0 + 12 passes 10 MB; the download (0.5) is not due.
  EXPECT_EQ(messages,
            (Lines{"Total TX (upload): 12.5 Mb", "Interface eth0 TX (upload): 0.5 Mb",
                   "Interface eth0 RX (download): 0.0 Mb", "Interface wlan0 TX (upload): 0.0 Mb",
                   "Interface wlan0 RX (download): 0.0 Mb", "Interface 4g TX (upload): 12.0 Mb",
                   "Interface 4g RX (download): 0.5 Mb"}));
  EXPECT_EQ(monitor.get_consumed_data().dump(),
            R"({"current":{"eth0_upload":0.5,"eth0_download":0.0,"wlan0_upload":0.0,)"
            R"("wlan0_download":0.0,"4g_upload":12.0,"4g_download":0.5,"total_upload":12.5,)"
            R"("total_download":0.5}})");
  // wlan0 back with its old figures: a new count from them, added.
  counters("wlan0", MB, 2 * MB);
  counters("4g", 15 * MB, MB / 2);
  monitor.handle_network_monitoring();
  EXPECT_TRUE(recorder->take().empty());  // 16.5 MB: the next line is at 20
  counters("4g", 19 * MB, MB / 2);
  monitor.handle_network_monitoring();
  messages.clear();
  for (const std::string& line : recorder->take()) {
    messages.push_back(line.substr(line.find("]: ") + 3));
  }
  EXPECT_EQ(messages.front(), "Total TX (upload): 20.5 Mb");
  EXPECT_EQ(messages[3], "Interface wlan0 TX (upload): 1.0 Mb");
  EXPECT_EQ(messages[4], "Interface wlan0 RX (download): 2.0 Mb");

  // A counter that is no integer counts 0, with its line.
  root.write("sys/class/net/eth0/statistics/tx_bytes", "garbage\n");
  EXPECT_EQ(monitor._get_bytes("tx", "eth0"), 0);
  EXPECT_EQ(recorder->take(),
            Lines{"[INFO][NetworkMonitor]: _get_bytes| Error: invalid literal for int() with "
                  "base 10: 'garbage\\n'"});
  EXPECT_EQ(monitor._get_bytes("rx", "nosuch0"), 0);
  EXPECT_TRUE(recorder->take().empty());
}

// A modem reset makes the 4g interface anew (its counters start from zero), a 32-bit counter
// wraps: what was counted stays, the new reading adds to it (the wrap's part before it too), and
// the counts go on after a restart of the program.
TEST_F(MonitorTest, CountersThatGoDownAndARestart) {
  const int64_t wrap = int64_t{1} << 32;
  counters("eth0", wrap - 2 * MB, 0);
  counters("4g", 0, 0);
  {
    NetworkMonitor monitor(logs.string(), {"eth0", "4g"});
    recorder->take();
    counters("eth0", wrap - MB, 0);
    counters("4g", 5 * MB, 50 * MB);
    monitor.handle_network_monitoring();
    EXPECT_EQ(messages(),
              (Lines{"Total RX (download): 50.0 Mb", "Interface eth0 TX (upload): 1.0 Mb",
                     "Interface eth0 RX (download): 0.0 Mb", "Interface 4g TX (upload): 5.0 Mb",
                     "Interface 4g RX (download): 50.0 Mb"}));
    // The modem reset (5 MB up, 50 MB down before it; 1 MB down since) and eth0's wrap (1 MB
    // to it, 3 MB after).
    recreate("4g");
    counters("4g", 0, MB);
    counters("eth0", 3 * MB, 0);
    monitor.handle_network_monitoring(true);
    EXPECT_EQ(messages(),
              (Lines{"Total TX (upload): 10.0 Mb", "Total RX (download): 51.0 Mb",
                     "Interface eth0 TX (upload): 5.0 Mb", "Interface eth0 RX (download): 0.0 Mb",
                     "Interface 4g TX (upload): 5.0 Mb", "Interface 4g RX (download): 51.0 Mb"}));
  }
  // A restart: the counts go on from where they were, and so does the next threshold (60 MB).
  NetworkMonitor restarted(logs.string(), {"eth0", "4g"});
  recorder->take();
  counters("4g", 0, 10 * MB);
  restarted.handle_network_monitoring();
  EXPECT_EQ(messages(), Lines{});
  counters("4g", 0, 10 * MB + MB / 2);
  restarted.handle_network_monitoring();
  const Lines after = messages();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), "Total RX (download): 60.5 Mb");
  EXPECT_EQ(restarted.get_consumed_data()["current"]["total_upload"], 10.0);
  EXPECT_FALSE(fs::exists(logs / (std::string(NetworkMonitor::USAGE_FILE) + ".tmp")));
}

// The interface made anew between two readings, its new counter past its old reading by the next
// one: all of it counts. A reading taken right before (the modem's reset) keeps what passed
// since the last cycle; one that finds the interface gone counts nothing and loses nothing.
TEST_F(MonitorTest, AnInterfaceMadeAnewBetweenTwoReadings) {
  counters("4g", 0, 0);
  NetworkMonitor monitor(logs.string(), {"4g"});
  counters("4g", MB, 30 * MB);
  monitor.handle_network_monitoring();
  recorder->take();
  counters("4g", MB, 40 * MB);
  monitor.take_readings();  // right before the reset
  EXPECT_EQ(messages(), Lines{});
  remove("4g");
  monitor.take_readings();  // the interface is gone
  recreate("4g");
  counters("4g", 0, 45 * MB);
  monitor.handle_network_monitoring(true);
  EXPECT_EQ(messages(),
            (Lines{"Total TX (upload): 1.0 Mb", "Total RX (download): 85.0 Mb",
                   "Interface 4g TX (upload): 1.0 Mb", "Interface 4g RX (download): 85.0 Mb"}));
  // The record on disk holds the same, for the next start.
  const Json saved =
      toolbox::parse_json(dcf::testing::read_file((logs / NetworkMonitor::USAGE_FILE).string()));
  EXPECT_EQ(saved["4g"]["rx"], 85 * MB);
}

// A counter of the same interface that goes down: across the 32-bit wrap only when the traffic
// the wrap implies (up to 2^32 and on to the new reading) fits in what one poll can carry; any
// other drop is a reset of the counter, which counts from 0 again.
TEST_F(MonitorTest, ACounterThatGoesDownOnTheSameInterface) {
  const int64_t wrap = int64_t{1} << 32;
  const int64_t reach = NetworkMonitor::POLL_CARRY_BYTES;
  struct Case {
    const char* name;
    std::vector<int64_t> readings;  // the first one at construction
    int64_t counted;
  };
  const Case cases[] = {
      {"32-bit wrap", {wrap - 5 * MB, 2 * MB}, 7 * MB},
      {"wrap right at 2^32", {wrap - MB, 0}, MB},
      {"100 MiB, then 1 MiB: a reset", {0, 100 * MB, MB}, 101 * MB},
      {"a drop from within one poll's reach of 2^32: a wrap", {wrap - reach, 0}, reach},
      {"a drop from just beyond it: a reset", {wrap - reach - 1, MB}, MB},
      {"a wrap that would imply one poll's reach and a byte more: a reset",
       {wrap - reach + MB, MB + 1},
       MB + 1},
      {"3.0e9 to 2.0e9 would imply 3.29e9 bytes: a reset",
       {3'000'000'000, 2'000'000'000},
       2'000'000'000},
      {"64-bit counter set back", {3 * wrap, 4 * MB}, 4 * MB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs);
    fs::create_directories(logs);
    counters("eth0", c.readings.front(), 0);
    NetworkMonitor monitor(logs.string(), {"eth0"});
    recorder->take();
    for (std::size_t i = 1; i < c.readings.size(); ++i) {
      counters("eth0", c.readings[i], 0);
      monitor.handle_network_monitoring();
    }
    monitor.save_readings();
    const Json saved =
        toolbox::parse_json(dcf::testing::read_file((logs / NetworkMonitor::USAGE_FILE).string()));
    EXPECT_EQ(saved["eth0"]["tx"], c.counted);
  }
}

// The program stopped and started again between two polls, with traffic before the stop, while
// it was down and after the start. In the same boot the start goes on from the readings saved at
// the stop (an interface made anew meanwhile counts all it has); after a new boot, or from the
// earlier file form, which holds no readings, it counts from the start.
TEST_F(MonitorTest, AStopAndAStartBetweenTwoPolls) {
  const auto boot = [this](const std::string& id) {
    root.write("proc/sys/kernel/random/boot_id", id + "\n");
  };
  struct Case {
    const char* name;
    std::function<void()> while_down;  // at a received count of 37 MB, the stop's reading
    int64_t received;                  // counted in all, after 3 MB more once started
  };
  const Case cases[] = {
      {"the same boot", [&] { counters("4g", MB, 40 * MB); }, 43 * MB},
      {"the same boot, the interface made anew",
       [&] {
         recreate("4g");
         counters("4g", 0, 5 * MB);
       },
       45 * MB},
      {"a new boot",
       [&] {
         boot("b2");
         recreate("4g");
         counters("4g", 0, 5 * MB);
       },
       40 * MB},
      {"the earlier file form",
       [&] {
         root.write("logs/" + std::string(NetworkMonitor::USAGE_FILE),
                    R"({"4g": {"tx": 1048576, "rx": 38797312}})");
         counters("4g", MB, 40 * MB);
       },
       40 * MB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs);
    fs::create_directories(logs);
    boot("b1");
    recreate("4g");
    {
      NetworkMonitor monitor(logs.string(), {"4g"});
      counters("4g", MB, 30 * MB);
      monitor.handle_network_monitoring();
      counters("4g", MB, 37 * MB);
      monitor.save_readings();  // the orderly stop, before the next poll
    }
    c.while_down();
    NetworkMonitor restarted(logs.string(), {"4g"});
    const int64_t now_rx = [&] {
      return toolbox::parse_int(
          dcf::testing::read_file((root / "sys/class/net/4g/statistics/rx_bytes").string()));
    }();
    counters("4g", MB, now_rx + 3 * MB);
    recorder->take();
    restarted.handle_network_monitoring(true);
    const Lines lines = messages();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "Interface 4g RX (download): " +
                            toolbox::format_float(static_cast<double>(c.received) / MB) + " Mb");
    const Json saved =
        toolbox::parse_json(dcf::testing::read_file((logs / NetworkMonitor::USAGE_FILE).string()));
    EXPECT_EQ(saved["4g"]["rx"], c.received);
    EXPECT_EQ(saved["4g"]["reading"]["rx"], now_rx + 3 * MB);
    EXPECT_EQ(saved["boot_id"], c.name == std::string("a new boot") ? "b2" : "b1");
  }
}

TEST_F(MonitorTest, AnUnreadableUsageFileStartsFromZero) {
  const char* cases[] = {
      "{\"eth0\": {\"tx\": 5", "[1, 2]", "{\"eth0\": {\"tx\": 1048576, \"rx\": -1}}",
      "{\"eth0\": {\"tx\": 20971520, \"rx\": 0}, \"4g\": {\"tx\": \"many\", \"rx\": 0}}"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    root.write("logs/" + std::string(NetworkMonitor::USAGE_FILE), text);
    counters("eth0", 0, 0);
    NetworkMonitor monitor(logs.string(), {"eth0", "4g"});
    bool warned = false;
    for (const std::string& line : recorder->take()) {
      warned = warned ||
               line.starts_with("[WARNING][NetworkMonitor]: The data-usage counts of " +
                                (logs / NetworkMonitor::USAGE_FILE).string() + " cannot be read: ");
    }
    EXPECT_TRUE(warned);
    monitor.handle_network_monitoring(true);
    const Lines lines = recorder->take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[INFO][NetworkMonitor]: Total TX (upload): 0.0 Mb");
  }
}

// Rotated logs written as the log writer names them, each with its modification time.
class HistoryTest : public MonitorTest {
 protected:
  fs::path archive(const std::string& name, const std::string& text, int age_minutes) {
    const fs::path path = logs / name;
    dcf::testing::write_gzip(path, text);
    fs::last_write_time(path, now - std::chrono::minutes(age_minutes));
    return path;
  }
  static std::string line(const std::string& stamp, const std::string& logger,
                          const std::string& message) {
    return stamp + ",123 [INFO][" + logger + "]: " + message + "\n";
  }
  fs::file_time_type now = fs::file_time_type::clock::now();
};

TEST_F(HistoryTest, HistoryTable) {
  counters("eth0", 0, 0);
  NetworkMonitor monitor(logs.string(), {"eth0", "wlan0"});
  // Seven archives: the five newest are read, newest first.
  for (int i = 1; i <= 7; ++i) {
    const std::string stamp = "2024-05-0" + std::to_string(i) + " 10:00:00";
    archive("DC_Faxon.log.2024-05-0" + std::to_string(i) + "_10:00:00.gz",
            line(stamp, "Charger", "start") +
                line(stamp, "NetworkMonitor", "Total TX (upload): " + std::to_string(i) + ".5 Mb") +
                line("2024-05-0" + std::to_string(i) + " 11:59:00", "Charger", "end"),
            100 - i);
  }
  // Not chosen: other letter case, no ".gz", the prefix of another log file.
  archive("dc_faxon.log.2024-06-01_10:00:00.gz", line("2024-06-01 10:00:00", "x", "y"), 0);
  dcf::testing::write_gzip(logs / "DC_Faxon.log.2024-06-01_10:00:00", "nothing");
  archive("faxon.log.2024-06-01_10:00:00.gz", line("2024-06-01 10:00:00", "x", "y"), 0);
  EXPECT_EQ(monitor.get_logs_network_data(),
            (Lines{"DC_Faxon.log.2024-05-07_10:00:00.gz", "DC_Faxon.log.2024-05-06_10:00:00.gz",
                   "DC_Faxon.log.2024-05-05_10:00:00.gz", "DC_Faxon.log.2024-05-04_10:00:00.gz",
                   "DC_Faxon.log.2024-05-03_10:00:00.gz"}));
  Json record = monitor.get_consumed_data();
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys,
            (Lines{"current", "2024-05-07 10:00 | 2024-05-07 11:59",
                   "2024-05-06 10:00 | 2024-05-06 11:59", "2024-05-05 10:00 | 2024-05-05 11:59",
                   "2024-05-04 10:00 | 2024-05-04 11:59", "2024-05-03 10:00 | 2024-05-03 11:59"}));
  EXPECT_EQ(record["2024-05-06 10:00 | 2024-05-06 11:59"], (Json{{"total_upload", 6.5}}));
}

struct FileCase {
  const char* name;
  std::string text;
  std::string key;
  Json values;
};

TEST_F(HistoryTest, OneFileTable) {
  counters("eth0", 0, 0);
  NetworkMonitor monitor(logs.string(), {"eth0", "wlan0", "eth."});
  const std::string stamp = "2024-05-01 10:00:00";
  const std::string newest_wins =
      line(stamp, "NetworkMonitor", "Interface eth0 TX (upload): 3.5 Mb") +
      line(stamp, "NetworkMonitor", "Interface eth0 RX (download): 4.25 Mb") +
      line(stamp, "NetworkMonitor", "Total RX (download): 10.5 Mb") +
      line(stamp, "NetworkMonitor", "Interface eth0 TX (upload): 5.0 Mb") +
      line(stamp, "NetworkMonitor", "Interface wlan0 RX (download): 1e-05 Mb") +
      line(stamp, "NetworkMonitor", "Interface eth0 RX (download): -1.5 Mb") +
      line("2024-05-01 12:00:00", "NetworkMonitor", "Total RX (download): 20.75 Mb");
  const FileCase cases[] = {
      {"the newest line wins; minus and exponent forms are skipped; a download alone",
       newest_wins,
       "2024-05-01 10:00 | 2024-05-01 12:00",
       // "eth." reads eth0's lines too: the name enters the pattern as it is.
       {{"eth0_upload", 5.0},
        {"eth0_download", 4.25},
        {"eth._upload", 5.0},
        {"eth._download", 4.25},
        {"total_download", 20.75}}},
      {"a colour sequence before the first line",
       "\x1b[0;32m" + line(stamp, "Charger", "x") + "\x1b[0m" + line(stamp, "y", "z"),
       "2024-05-01 10:00 | 2024-05-01 10:00", Json::object()},
      {"short first and last lines", "boot\n" + line(stamp, "x", "y") + "end\n", "boot | end",
       Json::object()},
      {"empty first and last lines", "\n" + line(stamp, "x", "y") + "\n", " | ", Json::object()},
      {"no line end after the last line", line(stamp, "x", "y") + "2024-05-01 13:00:00,1 tail",
       "2024-05-01 10:00 | 2024-05-01 13:00", Json::object()},
      {"not valid UTF-8: what could be read",
       "2024-05-01 10:\xff" + line(":00:00", "NetworkMonitor", "Total TX (upload): 2.5 Mb \xfe"),
       "2024-05-01 10:\xef\xbf\xbd: | 2024-05-01 10:\xef\xbf\xbd:",
       {{"total_upload", 2.5}}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs);
    fs::create_directories(logs);
    archive("DC_Faxon.log.1.gz", c.text, 1);
    Json record = monitor.get_consumed_data();
    ASSERT_EQ(record.size(), 2u) << record.dump();
    EXPECT_EQ(record.begin().key(), "current");
    EXPECT_EQ(std::next(record.begin()).key(), c.key);
    EXPECT_EQ(record[c.key], c.values);
  }
}

TEST_F(HistoryTest, ArchivesThatShareAKeyDamagedOnesAndOnesGoneMeanwhile) {
  counters("eth0", 0, 0);
  NetworkMonitor monitor(logs.string(), {"eth0"});
  const std::string text =
      line("2024-05-01 10:00:00", "NetworkMonitor", "Total TX (upload): 1.5 Mb");
  archive("DC_Faxon.log.new.gz", text, 1);
  archive("DC_Faxon.log.old.gz",
          line("2024-05-01 10:00:00", "NetworkMonitor", "Total RX (download): 9.0 Mb"), 2);
  // A damaged archive: the start of a larger one.
  std::string big;
  for (int i = 0; i < 2000; ++i) {
    big += line("2024-05-02 10:00:00", "NetworkMonitor",
                "Total TX (upload): " + std::to_string(i) + ".0 Mb");
  }
  const fs::path whole = archive("DC_Faxon.log.whole.gz", big, 3);
  const std::string gz = dcf::testing::read_file(whole);
  fs::remove(whole);
  root.write("logs/DC_Faxon.log.damaged.gz", gz.substr(0, gz.size() / 2));
  fs::last_write_time(logs / "DC_Faxon.log.damaged.gz", now - std::chrono::minutes(3));
  // Gone between the listing and the reading of its time.
  fs::create_symlink(logs / "DC_Faxon.log.deleted.gz", logs / "DC_Faxon.log.dangling.gz");

  Json record = monitor.get_consumed_data();
  ASSERT_EQ(record.size(), 3u) << record.dump();
  // The older archive's values replace those of the newer one with the same key, in its place.
  EXPECT_EQ(record["2024-05-01 10:00 | 2024-05-01 10:00"], (Json{{"total_download", 9.0}}));
  // The damaged one gives what could be read: its first line and some newest line.
  const Json& damaged = record[std::next(record.begin(), 2).key()];
  EXPECT_EQ(std::next(record.begin(), 2).key().substr(0, 19), "2024-05-02 10:00 | ");
  ASSERT_TRUE(damaged.contains("total_upload"));
  EXPECT_LT(damaged["total_upload"].get<double>(), 1999.0);

  // Gone between the listing and the reading: no entry, the others still there.
  const Lines names = monitor.get_logs_network_data();
  ASSERT_EQ(names.size(), 3u);
  fs::remove(logs / names[0]);
  Json partial = {{"current", Json::object()}};
  for (const std::string& name : names) {
    monitor._process_log_file(name, partial);
  }
  EXPECT_EQ(partial.size(), 3u) << partial.dump();
  // A missing folder ends the call.
  fs::remove_all(logs);
  EXPECT_THROW(monitor.get_consumed_data(), fs::filesystem_error);
}

TEST_F(HistoryTest, RoundTripThroughTheLogWriter) {
  // The writer's queue is not used: the monitor's lines go straight into its file.
  log::LogQueue queue{16, 4096};
  const std::string log_file = (root / "ramdisk" / "DC_Faxon.log").string();
  fs::create_directories(root / "ramdisk");
  log::LogWriter writer(queue, {log_file, logs.string(), 1 << 20, 1 << 24, std::nullopt, nullptr});
  platform::ManualClock clock{1714557600.0, 1000.0};  // 2024-05-01 10:00:00 UTC
  platform::ScopedClock use_clock{clock};
  struct ToWriter : log::FormattingHandler {
    explicit ToWriter(log::LogWriter& w) : writer(w) {
      set_formatter(std::make_unique<log::CustomFormatter>(log::kProductionFormat));
    }
    void emit(const log::LogRecord& record) override {
      std::string line;
      format(record, line);
      writer.write_messages({line});
    }
    log::LogWriter& writer;
  };
  auto to_writer = std::make_shared<ToWriter>(writer);
  logger.add_handler(to_writer);

  counters("eth0", 0, 0);
  counters("wlan0", 0, 0);
  NetworkMonitor first(logs.string(), {"eth0", "wlan0", "4g"});
  counters("eth0", 12 * MB + MB / 4, 3 * MB);
  first.handle_network_monitoring();  // the upload total is due
  clock.advance(60.0);
  writer.save_logs();
  counters("wlan0", MB / 2, 21 * MB);
  first.handle_network_monitoring(true);
  clock.advance(60.0);
  writer.save_logs();
  logger.remove_handler(to_writer.get());
  dcf::testing::write_gzip(logs / "faxon.log.2024-05-01_10:00:00.gz",
                           "2024-05-01 09:00:00,000 [INFO][NetworkMonitor]: Total TX (upload): "
                           "99.0 Mb\n");

  NetworkMonitor second(logs.string(), {"eth0", "wlan0", "4g"});
  Json record = second.get_consumed_data();
  ASSERT_EQ(record.size(), 3u) << record.dump();
  Json newest = std::next(record.begin()).value();
  Json oldest = std::next(record.begin(), 2).value();
  EXPECT_EQ(newest, (Json{{"eth0_upload", 12.25},
                          {"eth0_download", 3.0},
                          {"wlan0_upload", 0.5},
                          {"wlan0_download", 21.0},
                          {"4g_upload", 0.0},
                          {"4g_download", 0.0},
                          {"total_upload", 12.75},
                          {"total_download", 24.0}}));
  EXPECT_EQ(oldest, (Json{{"eth0_upload", 12.25},
                          {"eth0_download", 3.0},
                          {"wlan0_upload", 0.0},
                          {"wlan0_download", 0.0},
                          {"4g_upload", 0.0},
                          {"4g_download", 0.0},
                          {"total_upload", 12.25}}));
}

}  // namespace
}  // namespace dcf::network::testing
