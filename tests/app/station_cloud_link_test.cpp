// The station's cloud link on two connectors, each with its own device and broker at the hub
// simulator: whole charges of the simulated car reaching their own device, a broker down for
// whole charges, operator commands, and no secret in any log line or hub record.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/cloud_station.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/hub_simulator.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/test_ca.hpp"
#include "toolbox/json.hpp"

namespace {

using namespace dcf::testing::station;
using namespace std::chrono_literals;
using dcf::toolbox::Json;

constexpr const char* PERSISTENT = "/var/run/redis/persistent/redis-server.sock";
constexpr const char* CARD = "04a23b1c";
const std::vector<std::string>& DEVICES = cloud_devices();
const std::vector<std::string>& KEYS = cloud_keys();
// The car's module of each connector, as the device simulator names it.
const std::vector<std::string> CAR_MODULES = {"comm_module", "comm_module#1"};
// The car of a charge that the station stops: on its own it would reach its target only after
// about a minute, far beyond the time a command takes to arrive on a busy machine.
const std::string STATION_STOPS =
    std::string(DCF_SOURCE_DIR) + "/tests/app/cars/station_stops.json";

std::string bulk_text(const std::string& reply) {
  if (reply.rfind("$", 0) != 0 || reply == "$-1\r\n") {
    return "";
  }
  const std::size_t start = reply.find("\r\n") + 2;
  return reply.substr(start, std::stoul(reply.substr(1)));
}

// The lines of a control answer, each parsed.
std::vector<Json> records(const std::string& listed) {
  std::vector<Json> out;
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) {
      out.push_back(dcf::toolbox::parse_json(line));
    }
  }
  return out;
}

// Everything that arrives on a connected socket, gathered by a thread of its own until the tap
// is destroyed.
class ByteTap {
 public:
  ByteTap(int fd, std::string first) : _fd(fd), _bytes(std::move(first)) {
    _reader = std::thread([this] {
      char buffer[4096];
      while (!_stop) {
        pollfd ready{_fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) {
          continue;
        }
        const ssize_t n = ::read(_fd, buffer, sizeof buffer);
        if (n <= 0) {
          return;
        }
        const std::lock_guard held(_mutex);
        _bytes.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~ByteTap() {
    _stop = true;
    _reader.join();
    ::close(_fd);
  }
  ByteTap(const ByteTap&) = delete;
  ByteTap& operator=(const ByteTap&) = delete;
  std::string bytes() const {
    const std::lock_guard held(_mutex);
    return _bytes;
  }

 private:
  int _fd;
  mutable std::mutex _mutex;  // guards _bytes
  std::string _bytes;
  std::atomic<bool> _stop = false;
  std::thread _reader;
};

// A subscriber of the "logs" channel of the station's volatile server; null when it cannot
// subscribe.
std::unique_ptr<ByteTap> tap_logs_channel(const Station& station) {
  const int fd = connect_unix(station.inside(VOLATILE_SOCK));
  const std::string subscribe = "*2\r\n$9\r\nSUBSCRIBE\r\n$4\r\nlogs\r\n";
  if (fd < 0 ||
      ::write(fd, subscribe.data(), subscribe.size()) != static_cast<ssize_t>(subscribe.size())) {
    return nullptr;
  }
  return std::make_unique<ByteTap>(fd, "");
}

// A WebSocket client of the live-log port in the station's network namespace, past its
// handshake; null when none could be made within the patience.
std::unique_ptr<ByteTap> tap_live_log(const Station& station) {
  int fd = -1;
  // Only this thread enters the station's network namespace.
  std::thread([&] {
    const int ns = ::open(("/proc/" + std::to_string(station.pid()) + "/ns/net").c_str(), O_RDONLY);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      return;
    }
    ::close(ns);
    dcf::testing::wait_until(
        [&] {
          fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_port = htons(8765);
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            return true;
          }
          ::close(fd);
          fd = -1;
          return false;
        },
        std::chrono::seconds(30));
  }).join();
  const std::string upgrade =
      dcf::testing::station::live_log_upgrade(station.inside(VOLATILE_SOCK));
  if (fd < 0 ||
      ::write(fd, upgrade.data(), upgrade.size()) != static_cast<ssize_t>(upgrade.size())) {
    return nullptr;
  }
  std::string answer;
  char buffer[512];
  ssize_t n = 0;
  while (answer.find("\r\n\r\n") == std::string::npos &&
         (n = ::read(fd, buffer, sizeof buffer)) > 0) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (answer.find(" 101 ") == std::string::npos) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<ByteTap>(fd, answer.substr(answer.find("\r\n\r\n") + 4));
}

// The station with both connectors idle and both devices online; the car's card registered and
// the reader keeping its gain.
class CloudLink : public ::testing::Test {
 protected:
  // With `board`, the development environment: the real power-stage link to the simulated
  // board.
  explicit CloudLink(bool board = false) : board(board), devices(models(board)) {}
  static std::vector<std::string> models(bool board) {
    std::vector<std::string> names = two_connector_models();
    if (board) {
      names.insert(names.begin(), "stm32");
    }
    return names;
  }

  void SetUp() override {
    StationSetup setup = cloud_setup(devices.dir(), ca.dir.path().string());
    setup.environment = board ? "development" : "emulator";
    setup.stored = {{"cfg:RFID.antenna_gain", "4"}};
    station = std::make_unique<Station>(setup);
    ASSERT_EQ(station->error(), "");
    redis(persistent(), {"HSET", std::string("registered_rfid:") + CARD, "tag_id", CARD, "tag_name",
                         "Test card", "reg_timestamp", "2024-05-01 10:20:30"});
    for (const char* conn : {"0", "1"}) {
      ASSERT_TRUE(station->wait_for_line(std::string("Evse-") + conn, "Switching to state TIdle"))
          << station->output();
      ASSERT_TRUE(station->wait_for_line(
          "CloudIoTHandler", std::string("start_cloud| client(") + conn + ") connected", 60s))
          << station->output();
    }
  }

  std::string persistent() const { return station->inside(PERSISTENT); }

  // A whole charge of the car of sim/cars/<scenario>.json on `conn`: its own summary of the
  // session once the car is unplugged again.
  Json charge(int conn, const std::string& scenario = "normal") {
    // A new scenario starts the car's own list of sessions anew.
    devices.control({"model", CAR_MODULES.at(conn), "car", "scenario",
                     std::string(DCF_SOURCE_DIR) + "/sim/cars/" + scenario + ".json"});
    EXPECT_TRUE(wait_session_over(conn)) << "connector " << conn << "\n" << station->output();
    const auto found = summaries(conn);
    return found.empty() ? Json() : found.back();
  }
  std::vector<Json> summaries(int conn) {
    return records(devices.control({"model", CAR_MODULES.at(conn), "car", "summary"}));
  }
  // Polls `done` while reading the program's output (a full pipe would stall it).
  bool until(const std::function<bool()>& done, std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline || !station->read_some()) {
        return false;
      }
    }
    return true;
  }

  // Waits until connector `conn`'s message queue holds `n` records.
  bool wait_backlog(int conn, int n) {
    const std::string key = "cloud_iot-" + std::to_string(conn) + ":backlog";
    const std::string want = ":" + std::to_string(n) + "\r\n";
    return until([&] { return redis(persistent(), {"LLEN", key}) == want; }, 30s);
  }
  // Waits until the car on `conn` has a finished session and is unplugged.
  bool wait_session_over(int conn) {
    return until(
        [&] {
          return !summaries(conn).empty() &&
                 devices.control({"model", CAR_MODULES.at(conn), "car", "state"})
                         .find("plugged 0") != std::string::npos;
        },
        180s);
  }

  // The charge messages (bodies with a "method") the device sent so far, in order.
  std::vector<Json> charge_messages(const std::string& device) {
    std::vector<Json> bodies;
    for (const auto& message : records(station->hub_control({"messages", device}))) {
      const auto body = dcf::toolbox::parse_json(message["body"].get<std::string>());
      if (body.is_object() && body.contains("method")) {
        bodies.push_back(body);
      }
    }
    return bodies;
  }
  bool wait_charge_messages(const std::string& device, std::size_t n) {
    return until([&] { return charge_messages(device).size() >= n; }, 120s);
  }

  // The start and end messages of the car's session `car` on `conn`, checked against the stored
  // charge record and the car's own count.
  void expect_session(int conn, const Json& start, const Json& end, const Json& car,
                      const std::string& card = CARD, const std::string& name = "Test card") {
    ASSERT_TRUE(car.is_object()) << "connector " << conn;
    const std::string session = car["session_id"];
    const std::string key = "charge-" + std::to_string(conn) + ":" + session;
    ASSERT_TRUE(until([&] { return !hget(key, "energy").empty(); }, 30s)) << key;
    EXPECT_EQ(start["method"], "startcharge");
    EXPECT_EQ(end["method"], "endcharge");
    EXPECT_EQ(start["idCharge"], hget(key, "session_id")) << key;
    EXPECT_EQ(end["idCharge"], hget(key, "session_id")) << key;
    for (const Json* body : {&start, &end}) {
      ASSERT_TRUE((*body)["evccId"].is_string()) << *body;
      EXPECT_EQ((*body)["evccId"], hget(key, "evcc_id")) << *body;
      EXPECT_EQ(hex_digits((*body)["evccId"]), hex_digits(car["evcc_id"])) << *body;
    }
    EXPECT_EQ(end["rfidCode"], card);
    EXPECT_EQ(end["rfidName"], name);
    ASSERT_TRUE(end["energy"].is_string()) << end;
    const double kwh = std::stod(end["energy"].get<std::string>());
    const double counted = car["energy_wh"].get<double>() / 1000;
    EXPECT_GT(counted, 0);
    // The station's meter and the car count the same current, the car once per DC update: at the
    // start and at the end of the charge they may differ by up to one update interval of power
    // (the cars of these tests ask 100 A at 400 V), which a short charge shows beside its 2 %.
    const double edges_kwh = 2 * 40.0 * car["largest_gap_ms"].get<double>() / 3.6e6;
    EXPECT_NEAR(kwh, counted, 0.02 * counted + edges_kwh) << end << "\n" << car;
  }
  std::string hget(const std::string& key, const std::string& field) {
    return bulk_text(redis(persistent(), {"HGET", key, field}));
  }
  static std::string hex_digits(const Json& text) {
    std::string out;
    for (const char c : text.get<std::string>()) {
      if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    return out;
  }

  // Every text the station let out where an operator or the hub can read it: its output, its
  // log file and archives, and every record at the hub (messages, twins, connects, method
  // answers in `answers`).
  std::string everything_readable(const std::vector<std::string>& answers) {
    std::string all = station->output();
    for (const char* dir : {"/home/pi/ramdisk", "/home/pi/logs"}) {
      std::error_code error;
      for (const auto& entry :
           std::filesystem::recursive_directory_iterator(station->inside(dir), error)) {
        if (entry.is_regular_file() && entry.path().string().find(".log") != std::string::npos) {
          all += dcf::testing::read_file(entry.path().string());
        }
      }
    }
    all += station->hub_control({"messages"});
    all += station->hub_control({"connects"});
    for (const auto& device : DEVICES) {
      all += station->hub_control({"twin", device});
    }
    for (const auto& answer : answers) {
      all += answer;
    }
    return all;
  }
  static void expect_no_secret(const std::string& all, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(all.find("SharedAccessSignature"), std::string::npos);
    EXPECT_FALSE(std::regex_search(all, std::regex("[?&]?sig=[A-Za-z0-9%]{20,}")));
  }

  const bool board;
  dcf::testing::TestCa ca;
  dcf::testing::DeviceSimulator devices;
  std::unique_ptr<Station> station;
};

// A whole charge on each connector: each device receives the start and the end of its own
// connector's session, naming the stored record, the car and the card, with the car's energy.
TEST_F(CloudLink, EachConnectorsChargeReachesItsOwnDevice) {
  const Json car0 = charge(0);
  const Json car1 = charge(1);
  for (int conn = 0; conn < 2; ++conn) {
    const std::string& device = DEVICES[conn];
    ASSERT_TRUE(wait_charge_messages(device, 2)) << device << "\n" << station->output();
    const auto bodies = charge_messages(device);
    ASSERT_EQ(bodies.size(), 2u) << device;
    expect_session(conn, bodies[0], bodies[1], conn == 0 ? car0 : car1);
  }
  EXPECT_NE(charge_messages(DEVICES[0])[0]["idCharge"], charge_messages(DEVICES[1])[0]["idCharge"]);
  // Both queues emptied.
  for (int conn = 0; conn < 2; ++conn) {
    EXPECT_TRUE(wait_backlog(conn, 0)) << conn;
  }
}

// Connector 0's broker down for two whole charges: once it is back, the four messages arrive at
// its device, in order, each once; connector 1 stays online meanwhile.
TEST_F(CloudLink, ChargesWhileTheBrokerIsDownAllArriveInOrderOnce) {
  ASSERT_EQ(station->hub_control({"broker", DEVICES[0], "stop"}), "");
  const Json first = charge(0);
  const Json second = charge(0);
  EXPECT_TRUE(wait_backlog(0, 4)) << redis(persistent(), {"LLEN", "cloud_iot-0:backlog"});
  EXPECT_TRUE(charge_messages(DEVICES[0]).empty());
  ASSERT_EQ(station->hub_control({"broker", DEVICES[0], "start"}), "");
  ASSERT_TRUE(wait_charge_messages(DEVICES[0], 4)) << station->output();
  // Nothing further comes (a message twice would).
  EXPECT_TRUE(wait_backlog(0, 0));
  const auto bodies = charge_messages(DEVICES[0]);
  ASSERT_EQ(bodies.size(), 4u);
  expect_session(0, bodies[0], bodies[1], first);
  expect_session(0, bodies[2], bodies[3], second);
  EXPECT_NE(first["session_id"], second["session_id"]);
  EXPECT_TRUE(charge_messages(DEVICES[1]).empty());
}

// The station killed with a charge's messages queued behind a stopped broker: the next start
// delivers them, in order, each once (a head twice only where the kill fell in its delivery).
// A restarted persistent server keeps a queue too.
TEST_F(CloudLink, QueuedMessagesSurviveAKillAndAStoreRestart) {
  ASSERT_EQ(station->hub_control({"broker", DEVICES[1], "stop"}), "");
  const Json car = charge(1);
  ASSERT_TRUE(wait_backlog(1, 2)) << redis(persistent(), {"LLEN", "cloud_iot-1:backlog"}) << "\n"
                                  << car.dump() << "\n"
                                  << station->output();
  // The store writes every change to its append-only file: a restarted server keeps the queue,
  // and the running station goes on with it.
  const std::size_t from = station->output().size();
  ASSERT_TRUE(station->restart_persistent_server());
  EXPECT_EQ(redis(persistent(), {"LLEN", "cloud_iot-1:backlog"}), ":2\r\n");
  ASSERT_TRUE(station->wait_for_line("CloudIoTHandler",
                                     "Can't send IoT command since cloud is disconnected", from))
      << station->output().substr(from);
  ASSERT_EQ(dcf::testing::signal_process(station->pid(), SIGKILL), 0);
  EXPECT_EQ(station->wait(), 128 + SIGKILL);
  EXPECT_EQ(redis(persistent(), {"LLEN", "cloud_iot-1:backlog"}), ":2\r\n");
  ASSERT_EQ(station->hub_control({"broker", DEVICES[1], "start"}), "");
  ASSERT_TRUE(station->start_again());
  ASSERT_TRUE(station->wait_for_line("CloudIoTHandler", "start_cloud| client(1) connected", 60s))
      << station->output();
  ASSERT_TRUE(wait_charge_messages(DEVICES[1], 2)) << station->output();
  EXPECT_TRUE(wait_backlog(1, 0));
  // After a start the first twin patch carries every reported property, not only changes.
  ASSERT_TRUE(
      station->wait_for_line("PatchTwinReportedProperties", "Reporting connector 1 properties"))
      << station->output();
  const std::string& out = station->output();
  const std::size_t at =
      line_position(out, "PatchTwinReportedProperties", "Reporting connector 1 properties");
  const std::string line = out.substr(at, out.find('\n', at) - at);
  for (const char* name : {"language", "autossh_server_port", "max_power", "registered_rfid"}) {
    EXPECT_NE(line.find(std::string("'") + name + "'"), std::string::npos) << name << ": " << line;
  }
  const auto bodies = charge_messages(DEVICES[1]);
  ASSERT_EQ(bodies.size(), 2u);
  expect_session(1, bodies[0], bodies[1], car);
  EXPECT_TRUE(charge_messages(DEVICES[0]).empty());
}

// A flood of 100 method requests during a charge: each is answered, or refused with 503 while
// the queue is full, and the charge goes on undisturbed to its normal end and messages.
TEST_F(CloudLink, AMethodFloodDuringAChargeIsAnsweredAndLeavesTheChargeAlone) {
  devices.control({"model", CAR_MODULES[0], "car", "scenario",
                   std::string(DCF_SOURCE_DIR) + "/sim/cars/normal.json"});
  ASSERT_TRUE(station->wait_for_line("Evse-0", "Switching to state T10", 60s)) << station->output();
  std::vector<std::future<Json>> calls;
  for (int i = 0; i < 100; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      const auto found = records(station->hub_control(
          {"call", DEVICES[0], "runcommand", R"({"method": "currentcharge"})", "60"}));
      return found.empty() ? Json() : found[0];
    }));
  }
  // The program's output is read meanwhile, or a full pipe would stall it.
  ASSERT_TRUE(until(
      [&] {
        return std::all_of(calls.begin(), calls.end(), [](const auto& call) {
          return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
      },
      120s));
  int answered = 0;
  for (auto& call : calls) {
    const Json answer = call.get();
    ASSERT_TRUE(answer.is_object()) << "no answer";
    EXPECT_TRUE(answer["status"] == 200 || answer["status"] == 503) << answer;
    answered += answer["status"] == 200 ? 1 : 0;
  }
  EXPECT_GT(answered, 0);
  ASSERT_TRUE(wait_session_over(0)) << station->output();
  const Json car = summaries(0).back();
  EXPECT_TRUE(car["broken_limits"].empty()) << car;
  EXPECT_EQ(car["ended"].get<std::string>().rfind("fault", 0), std::string::npos) << car;
  ASSERT_TRUE(wait_charge_messages(DEVICES[0], 2)) << station->output();
  const auto bodies = charge_messages(DEVICES[0]);
  expect_session(0, bodies[0], bodies[1], car);
}

// "endcharge" during current demand ends the session normally, with its messages; "pausecharge"
// and "lockcharge" set the other connector's flags, which its twin reports.
TEST_F(CloudLink, AnEndChargeDuringCurrentDemandEndsTheSessionNormally) {
  const auto call = [&](const std::string& device, const std::string& method) {
    const auto found = records(station->hub_control(
        {"call", device, "runcommand", R"({"method": ")" + method + R"("})", "30"}));
    return found.empty() ? Json() : found[0];
  };
  EXPECT_EQ(call(DEVICES[1], "pausecharge")["status"], 200);
  EXPECT_EQ(call(DEVICES[1], "lockcharge")["status"], 200);
  EXPECT_TRUE(until(
      [&] {
        const auto twin = records(station->hub_control({"twin", DEVICES[1]}));
        return !twin.empty() && twin[0]["reported"].value("pause", "") == "1" &&
               twin[0]["reported"].value("locked", "") == "1";
      },
      30s))
      << station->hub_control({"twin", DEVICES[1]});

  devices.control({"model", CAR_MODULES[0], "car", "scenario", STATION_STOPS});
  ASSERT_TRUE(station->wait_for_line("Evse-0", "Switching to state T10", 60s)) << station->output();
  const std::size_t from = station->output().size();
  const Json ended = call(DEVICES[0], "endcharge");
  EXPECT_EQ(ended["status"], 200) << ended;
  ASSERT_TRUE(wait_session_over(0)) << station->output().substr(from);
  const Json car = summaries(0).back();
  EXPECT_TRUE(car["broken_limits"].empty()) << car;
  EXPECT_EQ(car["ended"].get<std::string>().rfind("fault", 0), std::string::npos) << car;
  // The station ended it: the car did not reach its own target.
  EXPECT_LT(car["last_soc"].get<double>(), 79.0) << car;
  ASSERT_TRUE(wait_charge_messages(DEVICES[0], 2)) << station->output();
  const auto bodies = charge_messages(DEVICES[0]);
  ASSERT_EQ(bodies.size(), 2u);
  expect_session(0, bodies[0], bodies[1], car);
}

// "pausecharge" and "lockcharge" during current demand, one on each connector at once. Nothing
// in a running session reads the pause flag: that charge goes on to the car's own end. A locked
// connector is no longer authorised: its charge is stopped normally, before the car's target,
// and its messages still arrive.
TEST_F(CloudLink, PauseLeavesARunningChargeAloneAndLockStopsIt) {
  const auto call = [&](const std::string& device, const std::string& method) {
    const auto found = records(station->hub_control(
        {"call", device, "runcommand", R"({"method": ")" + method + R"("})", "30"}));
    return found.empty() ? Json() : found[0];
  };
  // The second car's driver holds a card of their own: the first card held again would end the
  // first charge.
  const std::string second_card = "04a23b1d";
  redis(persistent(), {"HSET", "registered_rfid:" + second_card, "tag_id", second_card, "tag_name",
                       "Second card", "reg_timestamp", "2024-05-01 10:20:30"});
  const dcf::testing::TempDir scenarios;
  const std::string second_car =
      scenarios
          .write("second.json", std::regex_replace(dcf::testing::read_file(STATION_STOPS),
                                                   std::regex(CARD), second_card))
          .string();
  const auto plug_in = [&](int conn) {
    devices.control(
        {"model", CAR_MODULES.at(conn), "car", "scenario",
         conn == 0 ? std::string(DCF_SOURCE_DIR) + "/sim/cars/normal.json" : second_car});
  };
  plug_in(0);
  ASSERT_TRUE(station->wait_for_line("Evse-0", "Switching to state T10", 60s)) << station->output();
  const std::size_t from = station->output().size();
  EXPECT_EQ(call(DEVICES[0], "pausecharge")["status"], 200);
  plug_in(1);
  ASSERT_TRUE(station->wait_for_line("Evse-1", "Switching to state T10", 60s, from))
      << station->output().substr(from);
  EXPECT_EQ(call(DEVICES[1], "lockcharge")["status"], 200);
  Json cars[2];
  for (int conn = 0; conn < 2; ++conn) {
    ASSERT_TRUE(wait_session_over(conn)) << conn << "\n" << station->output().substr(from);
    cars[conn] = summaries(conn).back();
    EXPECT_TRUE(cars[conn]["broken_limits"].empty()) << cars[conn];
    EXPECT_EQ(cars[conn]["ended"].get<std::string>().rfind("fault", 0), std::string::npos)
        << cars[conn];
  }
  EXPECT_GE(cars[0]["last_soc"].get<double>(), 79.0) << cars[0];
  EXPECT_LT(cars[1]["last_soc"].get<double>(), 79.0) << cars[1];
  EXPECT_NE(line_position(station->output().substr(from), "CheckStopConditionsThread",
                          "Charge is not authorized. Stopping charge ..."),
            std::string::npos);
  for (int conn = 0; conn < 2; ++conn) {
    ASSERT_TRUE(wait_charge_messages(DEVICES[conn], 2)) << station->output();
    const auto bodies = charge_messages(DEVICES[conn]);
    ASSERT_EQ(bodies.size(), 2u) << conn;
    if (conn == 0) {
      expect_session(conn, bodies[0], bodies[1], cars[conn]);
    } else {
      expect_session(conn, bodies[0], bodies[1], cars[conn], second_card, "Second card");
    }
  }
}

class CloudLinkBoard : public CloudLink {
 protected:
  CloudLinkBoard() : CloudLink(true) {}

  // The fault reports (bodies that are lists) the device sent so far, in order.
  std::vector<Json> fault_reports(const std::string& device) {
    std::vector<Json> bodies;
    for (const auto& message : records(station->hub_control({"messages", device}))) {
      const auto body = dcf::toolbox::parse_json(message["body"].get<std::string>());
      if (body.is_array()) {
        bodies.push_back(body);
      }
    }
    return bodies;
  }
  bool reported(const std::string& device, bool active) {
    for (const auto& body : fault_reports(device)) {
      for (const auto& entry : body) {
        if (entry["active"] == active) {
          return true;
        }
      }
    }
    return false;
  }
  // Every fault record of connector `conn`, one line each: its fields and values joined by "|".
  std::string fault_records(int conn) {
    return bulk_text(
        redis(persistent(), {"EVAL",
                             "local out = '' for _, k in ipairs(redis.call('KEYS', ARGV[1])) "
                             "do out = out .. table.concat(redis.call('HGETALL', k), '|') .. "
                             "'\\n' end return out",
                             "0", "error:" + std::to_string(conn) + ":*"}));
  }
};

// A power-stage alarm raised and cleared while the hub refuses connector 0's twin patches with
// 400: the fault and its resolution still reach the hub, and the records are flagged as
// reported. The board's alarms are station-wide faults, reported through connector 0's device:
// the refused patches of that very link hold nothing up.
TEST_F(CloudLinkBoard, FaultReportsArriveWhileTheTwinIsRefused) {
  ASSERT_EQ(station->hub_control({"fault", DEVICES[0], "twin-refuse", "1000", "400"}), "");
  // Connector 0's link is made again, so its refused patch comes first.
  ASSERT_EQ(station->hub_control({"broker", DEVICES[0], "restart"}), "");
  const std::size_t from = station->output().size();
  devices.control({"model", "stm32", "set", "alarms", "0000000000000020"});
  ASSERT_TRUE(until([&] { return reported(DEVICES[0], true); }, 60s))
      << station->output().substr(from);
  devices.control({"model", "stm32", "set", "alarms", "0000000000000000"});
  ASSERT_TRUE(until([&] { return reported(DEVICES[0], false); }, 60s))
      << station->output().substr(from);
  const auto reports = fault_reports(DEVICES[0]);
  const Json& fault = reports.front().at(0);
  EXPECT_EQ(fault["active"], true) << reports.front();
  EXPECT_EQ(fault["code"], "STM32_ALARM") << reports.front();
  EXPECT_EQ(fault["message"], "STM32-EMERGENCY_BUTTON_ALARM") << reports.front();
  // Both connectors' charging processes saw the one alarm of the one power stage: it is one
  // fault, reported once.
  EXPECT_EQ(reports.front().size(), 1u) << reports.front();
  EXPECT_TRUE(until(
      [&] {
        const std::string records = fault_records(0);
        return records.find("error_reported|true") != std::string::npos &&
               records.find("error_reported|false") == std::string::npos &&
               records.find("resolution_reported|false") == std::string::npos;
      },
      30s))
      << fault_records(0);
  const std::string records = fault_records(0);
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 1) << records;
  EXPECT_NE(line_position(station->output().substr(from), "PatchTwinReportedProperties",
                          "The hub refused the reported properties with status 400"),
            std::string::npos);
}

// What the operator reads and changes from the hub, and that no secret shows anywhere after it:
// the cards, the charge in progress, a reported setting's change as a twin patch of that one
// name, the Wi-Fi settings, every other command with a good and a bad payload, and refused
// payloads that change nothing. The last command, a reboot, ends the program.
TEST_F(CloudLink, OperatorCommandsAnswerAndNoSecretShows) {
  // Everything the "logs" channel and the live-log port carry, from now on.
  const std::unique_ptr<ByteTap> logs_channel = tap_logs_channel(*station);
  ASSERT_TRUE(logs_channel);
  const std::unique_ptr<ByteTap> live_log = tap_live_log(*station);
  ASSERT_TRUE(live_log) << station->output();

  // The hub calls "runcommand"; the payload names the command.
  const auto call = [&](const std::string& device, const std::string& method,
                        const std::string& payload) {
    Json request = dcf::toolbox::parse_json(payload);
    request["method"] = method;
    const auto found = records(station->hub_control(
        {"call", device, "runcommand", dcf::toolbox::dump_json(request), "30"}));
    return found.empty() ? Json() : found[0];
  };
  std::vector<std::string> answers;
  const auto keep = [&](const Json& answer) {
    answers.push_back(dcf::toolbox::dump_json(answer));
    return answer;
  };

  const Json cards = keep(call(DEVICES[0], "getrfid", "{}"));
  EXPECT_EQ(cards["status"], 200) << cards;
  EXPECT_NE(dcf::toolbox::dump_json(cards["payload"]).find(CARD), std::string::npos) << cards;

  const Json idle = keep(call(DEVICES[1], "currentcharge", "{}"));
  EXPECT_EQ(idle["status"], 200) << idle;

  // A reported setting changed: the twin's patch names it alone.
  const std::size_t from = station->output().size();
  const Json changed = keep(
      call(DEVICES[0], "changeproperty", R"({"property": "autossh_server_port", "value": 2223})"));
  EXPECT_EQ(changed["status"], 200) << changed;
  ASSERT_TRUE(station->wait_for_line("PatchTwinReportedProperties",
                                     "Reporting connector 0 properties", from))
      << station->output().substr(from);
  const std::size_t at =
      line_position(station->output().substr(from), "PatchTwinReportedProperties",
                    "Reporting connector 0 properties");
  const std::string line =
      station->output().substr(from + at, station->output().find('\n', from + at) - from - at);
  EXPECT_NE(line.find("autossh_server_port"), std::string::npos) << line;
  EXPECT_EQ(line.find("language"), std::string::npos) << line;
  EXPECT_TRUE(until(
      [&] {
        const auto twin = records(station->hub_control({"twin", DEVICES[0]}));
        return !twin.empty() && twin[0]["reported"].value("autossh_server_port", "") == "2223";
      },
      30s))
      << station->hub_control({"twin", DEVICES[0]});

  // A refused payload changes nothing.
  const std::string port =
      bulk_text(redis(persistent(), {"GET", "cfg:NETWORK.autossh_server_port"}));
  const Json refused = keep(
      call(DEVICES[0], "changeproperty", R"({"property": "autossh_server_port", "value": 70000})"));
  EXPECT_EQ(refused["status"], 400) << refused;
  EXPECT_EQ(bulk_text(redis(persistent(), {"GET", "cfg:NETWORK.autossh_server_port"})), port);

  // The Wi-Fi password travels in a payload and must show nowhere.
  const std::string wifi_password = "Wifi-Secret-7391";
  const Json wifi =
      keep(call(DEVICES[1], "changewifi",
                R"({"ssid": "depot", "password": ")" + wifi_password + R"(", "type": "1"})"));
  EXPECT_EQ(wifi["status"], 200) << wifi;
  const Json bad_wifi = keep(call(
      DEVICES[1], "changewifi",
      R"({"ssid": ")" + std::string(40, 's') + R"(", "password": ")" + wifi_password + R"("})"));
  EXPECT_EQ(bad_wifi["status"], 400) << bad_wifi;

  // The meter's password travels in a query; nothing listens there.
  const std::string meter_password = "Meter-Secret-5521";
  const Json meter = keep(call(DEVICES[0], "getmeasurespowermeter",
                               R"({"ip": "127.0.0.1", "port": 9, "user": "admin", "password": ")" +
                                   meter_password + R"("})"));
  EXPECT_EQ(meter["status"], 500) << meter;

  // The hotspot's pass phrase set as a property.
  const std::string hotspot_password = "Hotspot-Secret-4482";
  const Json hotspot =
      keep(call(DEVICES[0], "changeproperty",
                R"({"property": "access_point_pass", "value": ")" + hotspot_password + R"("})"));
  EXPECT_EQ(hotspot["status"], 200) << hotspot;

  // The other commands, each with a good and a bad payload (or, for commands that read no
  // member, one with members it ignores), in an order in which each builds on the last. A good
  // call shows `effect` in what `probe` reads; a refused one leaves it as it was.
  const auto persistent_value = [&](const std::vector<std::string>& command) {
    return [this, command] { return redis(persistent(), command); };
  };
  const auto sim_calls = [this] {
    return dcf::testing::read_file(station->inside("/home/pi/sim/calls"));
  };
  const auto last_line = [this](std::string logger, std::string text) {
    return [this, logger, text] {
      const std::string& out = station->output();
      std::size_t found = std::string::npos;
      for (std::size_t at = line_position(out, logger, text); at != std::string::npos;
           at = line_position(out.substr(found + 1), logger, text)) {
        found = found == std::string::npos ? at : found + 1 + at;
      }
      return found == std::string::npos ? std::string()
                                        : out.substr(found, out.find('\n', found) - found);
    };
  };
  const auto nothing = [] { return std::string(); };
  const auto auth_request = [this] {
    return bulk_text(redis(station->inside(VOLATILE_SOCK), {"GET", "auth:req-0"}));
  };
  struct Command {
    int conn;
    std::string method;
    std::string payload;
    int status;
    std::string answer;  // held by the answer's payload text
    std::function<std::string()> probe;
    std::string effect;  // a pattern; empty: the probe reads as before
  };
  const std::string card_key = "registered_rfid:0badcafe";
  const std::vector<Command> commands = {
      {0, "addfullrfid", R"({"tag": "Fleet van", "rfid": "0badcafe"})", 200, "OK",
       persistent_value({"HGETALL", card_key}), "Fleet van"},
      {0, "addfullrfid", R"({"tag": "", "rfid": "0badbeef"})", 400, "without a name",
       persistent_value({"HGETALL", "registered_rfid:0badbeef"}), ""},
      {1, "updaterfid", R"({"tag": "Fleet car", "rfid": "0badcafe"})", 200, "OK",
       persistent_value({"HGETALL", card_key}), "Fleet car"},
      {1, "updaterfid", R"({"tag": "Other", "rfid": "0badf00d"})", 400,
       "Rfid tag 0badf00d is not registered", persistent_value({"HGETALL", card_key}), ""},
      {0, "unsetrfid", R"({"tag": "0badcafe"})", 200, "OK", persistent_value({"EXISTS", card_key}),
       ":0"},
      {0, "unsetrfid", R"({"tag": "0badcafe"})", 400, "Rfid tag was not registered",
       persistent_value({"KEYS", "registered_rfid:*"}), ""},
      // A card id in upper case is the card of its stored, lower-case form for every command.
      {0, "addfullrfid", R"({"tag": "Upper", "rfid": "0BADC0DE"})", 200, "OK",
       persistent_value({"HGETALL", "registered_rfid:0badc0de"}), "Upper"},
      {1, "unsetrfid", R"({"tag": "0BADC0DE"})", 200, "OK",
       persistent_value({"EXISTS", "registered_rfid:0badc0de"}), ":0"},
      {0, "changeproperty", R"({"property": "sastoken", "value": "x"})", 500,
       "Invalid pty - section: IOT, pty: sastoken, conn_id: 0",
       persistent_value({"KEYS", "cfg:IOT*"}), ""},
      {1, "setrfid", R"({"tag": "Nobody"})", 400, "User never passed RFID card!",
       persistent_value({"KEYS", "registered_rfid:*"}), ""},
      {1, "pausecharge", R"({"any": [1]})", 200, "OK",
       persistent_value({"GET", "cfg:BASIC1.pause"}), "1"},
      {1, "startcharge", "{}", 200, "OK", persistent_value({"GET", "cfg:BASIC1.pause"}), "0"},
      {1, "lockcharge", R"({"any": [1]})", 200, "OK.",
       persistent_value({"GET", "cfg:BASIC1.locked"}), "1"},
      {1, "unlockcharge", "{}", 200, "OK.", persistent_value({"GET", "cfg:BASIC1.locked"}), "0"},
      {1, "endcharge", R"({"any": [1]})", 500, "Nothing to stop in state TIdle", nothing, ""},
      {0, "currentocppstate", R"({"any": [1]})", 400, "OCPP mode not active", nothing, ""},
      {0, "start_payment_charge", R"({"property": "duration", "value": 60})", 400,
       "Payment mode not activated", auth_request, ""},
      {0, "changeproperty", R"({"property": "payment_mode", "value": 1})", 200, "OK",
       persistent_value({"GET", "cfg:BASIC.payment_mode"}), "1"},
      {0, "start_payment_charge", R"({"property": "duration", "value": "60"})", 400,
       "Invalid parameters in payload", auth_request, ""},
      {0, "start_payment_charge", R"({"property": "duration", "value": 60})", 200, "OK",
       auth_request, "\"duration\": 60"},
      {0, "end_payment_charge", "{}", 200, "OK", auth_request, "\"end_timestamp\": [0-9]"},
      {0, "getwifilist", R"({"any": [1]})", 200, "", nothing, ""},
      {0, "disable_wifi", "{}", 400, "Missing data for required field.",
       persistent_value({"GET", "cfg:NETWORK.wifi_disabled"}), ""},
      {0, "disable_wifi", R"({"wifi_disabled": true})", 200, "OK",
       persistent_value({"GET", "cfg:NETWORK.wifi_disabled"}), "true"},
      {1, "disable_wifi", R"({"wifi_disabled": false})", 200, "OK",
       persistent_value({"GET", "cfg:NETWORK.wifi_disabled"}), "false"},
      {0, "updateocppdata", R"({"any": [1]})", 200, "OK.", nothing, ""},
      {0, "getocppdata", "{}", 200, "", nothing, ""},
      {0, "get_dynamic_ctrl_status", "{}", 200, "OK.", nothing, ""},
      {0, "stadistics", "{}", 500, "Not implemented", nothing, ""},
      {0, "set_log_level",
       R"({"persist": true, "log_level": {"default": 10, "loggers": [{"name": "azure.iot", "level": 50}]}})",
       200, "OK", persistent_value({"GET", "cfg:BASIC.log_level"}), "azure.iot"},
      {0, "set_log_level", R"({"persist": true, "log_level": {}})", 400,
       "Either 'default' or 'loggers' should be set.",
       persistent_value({"GET", "cfg:BASIC.log_level"}), ""},
      {0, "enable_autossh", R"({"minutes": 30})", 400, "Reverse tunnel is not toggleable",
       last_line("System", "Setting reverse tunnel timeout"), ""},
      {0, "changeproperty", R"({"property": "ssh_toggleable", "value": 1})", 200, "OK",
       persistent_value({"GET", "cfg:NETWORK.ssh_toggleable"}), "1"},
      {0, "enable_autossh", R"({"minutes": "abc"})", 400, "Invalid argument",
       last_line("System", "Setting reverse tunnel timeout"), ""},
      {1, "enable_autossh", R"({"minutes": 30})", 200, "OK",
       last_line("System", "Setting reverse tunnel timeout"), "to 30 minutes"},
      {1, "restart_autossh_service", R"({"any": [1]})", 200, "OK", sim_calls,
       "systemctl restart autossh"},
      {0, "evvccid_whitelist_set", R"({"evcc_id": "ab12", "desc": "Van"})", 200, "",
       persistent_value({"GET", "cfg:AUTH0.evcc_id_whitelist"}), "ab12"},
      {0, "evvccid_whitelist_set", R"({"evcc_id": "ab1g", "desc": "Not hex"})", 400,
       "String does not match expected pattern.",
       persistent_value({"GET", "cfg:AUTH0.evcc_id_whitelist"}), ""},
      {0, "evvccid_whitelist_get", "{}", 200, "ab12", nothing, ""},
      {1, "evvccid_whitelist_get", "{}", 200, "[]", nothing, ""},
      {0, "evvccid_whitelist_remove", R"({"evcc_id": "ffff"})", 400,
       "evcc_id 'ffff' does not exist", persistent_value({"GET", "cfg:AUTH0.evcc_id_whitelist"}),
       ""},
      {0, "evvccid_whitelist_remove", R"({"evcc_id": "ab12"})", 200, "OK",
       persistent_value({"GET", "cfg:AUTH0.evcc_id_whitelist"}), "\\[\\]"},
      {1, "get_tags", R"({"any": [1]})", 200, "", nothing, ""},
      {0, "updateversion", "{}", 400, "Either url or zip_file must be provided.", sim_calls, ""},
      {0, "updateversion", R"({"URL": "http://127.0.0.1:9/dc-faxon_v9.9.9.zip"})", 500, "",
       sim_calls, ""},
      {0, "getmeasurespowermeter", "{}", 400, "Missing data for required field.", nothing, ""},
      {0, "changeproperty", R"({"property": "ocpp", "value": 1})", 200, "OK",
       persistent_value({"GET", "cfg:BASIC.ocpp"}), "1"},
      {1, "currentocppstate", "{}", 201, "Not connected", nothing, ""},
  };
  for (const Command& c : commands) {
    SCOPED_TRACE(c.method + " " + c.payload);
    const std::string before = c.probe();
    Json answer = keep(call(DEVICES[c.conn], c.method, c.payload));
    // The payment commands' own check reads the setting from the store, the charge's binding its
    // process's mirror of it, which follows the change notice: right after the setting changed,
    // a refusal for the old value is asked again (it changes nothing) until the notice is there.
    until(
        [&] {
          if (c.status != 200 || answer["payload"] != "Payment mode is not enabled") {
            return true;
          }
          answer = keep(call(DEVICES[c.conn], c.method, c.payload));
          return false;
        },
        30s);
    EXPECT_EQ(answer["status"], c.status) << answer;
    EXPECT_NE(dcf::toolbox::dump_json(answer["payload"]).find(c.answer), std::string::npos)
        << answer;
    if (c.effect.empty()) {
      EXPECT_EQ(c.probe(), before);
    } else {
      EXPECT_TRUE(until([&] { return std::regex_search(c.probe(), std::regex(c.effect)); }, 30s))
          << c.probe();
    }
  }

  // "setrfid" registers the next card held to the reader under its name.
  auto registered = std::async(
      std::launch::async, [&] { return call(DEVICES[0], "setrfid", R"({"tag": "Held card"})"); });
  // The card is held once the window is open.
  ASSERT_TRUE(until(
      [&] {
        return redis(station->inside(VOLATILE_SOCK), {"HGET", "rfid:reg_mode", "tag"})
                   .find("Held card") != std::string::npos;
      },
      30s));
  devices.control({"model", "mfrc522", "card", "place", "0badd00d"});
  ASSERT_TRUE(until(
      [&] { return registered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      60s));
  devices.control({"model", "mfrc522", "card", "remove", "0badd00d"});
  EXPECT_EQ(keep(registered.get())["status"], 200);
  EXPECT_EQ(hget("registered_rfid:0badd00d", "tag_name"), "Held card");

  // A reboot requested from the hub: the program ends in order and the reboot follows.
  EXPECT_EQ(keep(call(DEVICES[1], "reboot", R"({"any": [1]})"))["status"], 200);
  EXPECT_EQ(station->wait(), 0) << station->output();
  EXPECT_TRUE(sim_calls().ends_with("reboot\n")) << sim_calls();
  expect_no_secret(everything_readable(answers) + logs_channel->bytes() + live_log->bytes(),
                   {KEYS[0], KEYS[1], wifi_password, meter_password, hotspot_password});
  // The taps saw the station's lines.
  EXPECT_NE(logs_channel->bytes().find("Setting reverse tunnel timeout to 30 minutes"),
            std::string::npos);
  EXPECT_NE(live_log->bytes().find("Setting reverse tunnel timeout to 30 minutes"),
            std::string::npos);
}

}  // namespace
