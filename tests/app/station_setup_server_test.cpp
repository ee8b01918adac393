// The station's set-up server and live log from clients in its network: slow readers, a flood
// of connections, silent connections held from a few addresses and malformed bodies hold nothing
// back from a logged-in installer or a newcomer, the whole history's files say when the station
// has no room to make them, and the live log ends with the installer's session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/station_namespace.hpp"
#include "tests/app/store_faults.hpp"
#include "tests/fixtures/connection_flood.hpp"
#include "tests/fixtures/connection_holders.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/slow_readers.hpp"

namespace {

using namespace dcf::testing::station;
using dcf::testing::Browser;
using dcf::testing::HttpReply;
using dcf::testing::RawConnection;
using namespace std::chrono_literals;

constexpr std::uint16_t kSetUpPort = 80;
constexpr std::uint16_t kLiveLogPort = 8765;

// Runs `body` on a thread that has entered the station's network namespace: the sockets it makes
// belong there, whichever thread uses them later.
void in_station_network(const Station& station, const std::function<void()>& body) {
  std::thread([&] {
    const std::string path = "/proc/" + std::to_string(station.pid()) + "/ns/net";
    const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
    ::close(ns);
    body();
  }).join();
}

// An installer's browser logged in with the installation's master account, once the set-up
// server answers; its page token for the "X-CSRF-Token" header.
std::string log_in(Browser& browser) {
  HttpReply form;
  EXPECT_TRUE(dcf::testing::wait_until(
      [&] {
        try {
          form = browser.get("/api/setup/login");
        } catch (const std::exception&) {
          // not listening yet
        }
        return form.status == 200;
      },
      60s));
  const std::string form_token =
      dcf::testing::html_attribute_of(form.body, "name=\"csrf_token\"", "value").value_or("");
  const HttpReply reply = browser.post_form("/api/setup/login", {{"username", "kastel"},
                                                                 {"password", "pelto_waverly"},
                                                                 {"csrf_token", form_token},
                                                                 {"submit", "Access"}});
  EXPECT_EQ(reply.header("Location").value_or(""), "/") << reply.status << reply.body;
  const HttpReply page = browser.get("/");
  return dcf::testing::html_attribute_of(page.body, "name=\"csrf-token\"", "content").value_or("");
}

// Reads the live-log connection until `text` has come (true), it ended, or the patience passed.
bool receives(int fd, const std::string& text, std::chrono::seconds patience = 30s) {
  std::string got;
  return dcf::testing::wait_until(
      [&] {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) > 0) {
          char buffer[4096];
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
          }
        }
        return got.find(text) != std::string::npos;
      },
      patience);
}

// The opening of the live log as the set-up page makes it, with the page's ticket; the status
// of the answer (0 when none came).
int open_live_log(RawConnection& connection, const std::string& ticket) {
  connection.send(
      "GET /?ticket=" + ticket +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n"
      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  return connection.read_response(30s, true).value_or(HttpReply{}).status;
}

std::string ticket_of(Browser& browser, const std::string& token) {
  const HttpReply reply =
      browser.request("POST", "/api/setup/log/ticket", {{"X-CSRF-Token", token}});
  const std::size_t at = reply.body.find("\"ticket\": \"");
  return at == std::string::npos ? "" : reply.body.substr(at + 11, 64);
}

using Millis = std::chrono::duration<double, std::milli>;

// How long `request` took, and what it returned.
template <typename Request>
std::pair<Millis, bool> timed(const Request& request) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = request();
  return {std::chrono::steady_clock::now() - start, ok};
}

Millis median(std::vector<Millis> times) {
  std::sort(times.begin(), times.end());
  return times.empty() ? Millis(0) : times[times.size() / 2];
}

class StationSetUpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    StationSetup setup = resources_setup("config_static.cfg", devices.dir());
    setup.temporary_folder_bytes = 8 << 20;
    station = std::make_unique<Station>(setup);
    ASSERT_EQ(station->error(), "");
    ASSERT_TRUE(station->wait_for_line("Evse-0", "Switching to state TIdle", 90s))
        << station->output();
  }

  dcf::testing::DeviceSimulator devices{{"comm_module", "mfrc522"}};
  std::unique_ptr<Station> station;
};

// Sixteen pipelining slow readers of a static file beside an installer's live values: the
// installer's reads are answered all along, while the readers are being served.
TEST_F(StationSetUpServer, SlowReadersLeaveALoggedInPageAnswered) {
  in_station_network(*station, [&] {
    Browser installer(kSetUpPort);
    log_in(installer);
    ASSERT_EQ(installer.get("/api/setup/live/0").status, 200) << station->output();
    dcf::testing::SlowReaders readers(kSetUpPort, "/static/js/setup/setup.js", "127.0.5.1");
    // As many readers as the server has request threads are being answered.
    ASSERT_TRUE(dcf::testing::wait_until([&] { return readers.answered() >= 4; }, 30s));
    for (int i = 0; i < 6; ++i) {
      const HttpReply values = installer.get("/api/setup/live/0");
      EXPECT_EQ(values.status, 200) << i;
      EXPECT_NE(values.body.find("\"charge_state\""), std::string::npos) << values.body;
    }
    // And all the others too, each at its own pace.
    EXPECT_TRUE(
        dcf::testing::wait_until([&] { return readers.answered() == readers.count(); }, 30s));
  });
}

// Thirteen addresses open connections at up to 2 000 a second, each pipelining requests it
// never reads: the installer's reads, each on a new connection, are answered, and so is its
// download of the log.
TEST_F(StationSetUpServer, AConnectionFloodLeavesALoggedInPageAndItsDownloadsAnswered) {
  in_station_network(*station, [&] {
    Browser installer(kSetUpPort);
    log_in(installer);
    ASSERT_EQ(installer.get("/api/setup/live/0").status, 200) << station->output();
    dcf::testing::ConnectionFlood flood({.port = kSetUpPort,
                                         .target = "/api/setup/login",
                                         .addresses = 13,
                                         .per_second = 2000,
                                         .pipelined = 32,
                                         .kept = 16});
    ASSERT_TRUE(dcf::testing::wait_until([&] { return flood.opened() >= 1000; }, 30s));
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
      const HttpReply values = installer.get("/api/setup/live/0");
      answered += values.status == 200 && values.body.find("\"charge_state\"") != std::string::npos;
    }
    EXPECT_GE(answered, 19) << flood.opened() << " connections opened";
    const HttpReply log = installer.get("/api/setup/log_file");
    EXPECT_EQ(log.status, 200);
    EXPECT_NE(log.body.find("Switching to state TIdle"), std::string::npos) << log.body.size();
    EXPECT_GE(flood.opened(), 1000);
  });
}

// One address loops malformed chunked log-ins on five connections: each is refused at once and
// its connection closed, and the installer's reads beside them take about as long as alone.
TEST_F(StationSetUpServer, MalformedBodiesFromOneAddressLeaveALoggedInPageAnswered) {
  in_station_network(*station, [&] {
    Browser installer(kSetUpPort);
    log_in(installer);
    const auto read_values = [&] {
      const HttpReply values = installer.get("/api/setup/live/0");
      return values.status == 200 && values.body.find("\"charge_state\"") != std::string::npos;
    };
    std::vector<Millis> alone;
    for (int i = 0; i < 20; ++i) {
      const auto [took, ok] = timed(read_values);
      ASSERT_TRUE(ok) << station->output();
      alone.push_back(took);
    }
    const std::string bodies[] = {"-5\r\nhello\r\n0\r\n\r\n", "0x5\r\nhello\r\n",
                                  "100001\r\n" + std::string(4096, 'x')};
    std::atomic<bool> stop{false};
    std::mutex mutex;  // guards the three below
    int refused = 0;
    Millis slowest(0);
    std::vector<std::string> wrong;
    std::vector<std::thread> loops;
    for (int c = 0; c < 5; ++c) {
      loops.emplace_back([&, c] {
        for (int n = c; !stop.load(); ++n) {
          const std::string& body = bodies[n % 3];
          HttpReply reply;
          const auto [took, ok] = timed([&] {
            RawConnection connection(kSetUpPort, 0, "127.0.7.1");
            connection.send(
                "POST /api/setup/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                "application/x-www-form-urlencoded\r\nTransfer-Encoding: "
                "chunked\r\n\r\n" +
                body);
            reply = connection.read_response(std::chrono::seconds(10)).value_or(HttpReply{});
            return (reply.status == 400 || reply.status == 413) &&
                   reply.header("Connection") == "close" && connection.ends();
          });
          const std::lock_guard lock(mutex);
          ++refused;
          slowest = std::max(slowest, took);
          if (!ok) {
            wrong.push_back(std::to_string(reply.status) + " to " + body.substr(0, 8));
          }
        }
      });
    }
    ASSERT_TRUE(dcf::testing::wait_until([&] {
      const std::lock_guard lock(mutex);
      return refused >= 20;
    }));
    std::vector<Millis> beside;
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
      const auto [took, ok] = timed(read_values);
      answered += ok ? 1 : 0;
      beside.push_back(took);
    }
    stop.store(true);
    for (std::thread& loop : loops) {
      loop.join();
    }
    EXPECT_EQ(answered, 20);
    EXPECT_LE(median(beside).count(), 10 * median(alone).count())
        << "alone " << median(alone).count() << " ms";
    EXPECT_LT(slowest.count(), 1000) << refused << " refused";
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << refused << ", first " << wrong.front();
  });
}

// Four addresses hold as many silent connections as the server takes from them, each opened
// again the moment the server closes it: for 20 s a newcomer from a fifth address gets the
// log-in page, and the logged-in installer's new connections are answered.
TEST_F(StationSetUpServer, SilentConnectionsFromFourAddressesLockNobodyOut) {
  in_station_network(*station, [&] {
    Browser installer(kSetUpPort);
    log_in(installer);
    ASSERT_EQ(installer.get("/api/setup/live/0").status, 200) << station->output();
    dcf::testing::ConnectionHolders holders(
        {.port = kSetUpPort, .addresses = 4, .per_address = 16});
    int newcomer_asked = 0;
    int newcomer_served = 0;
    int installer_asked = 0;
    int installer_served = 0;
    Millis newcomer_slowest(0);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20) ||
           newcomer_asked < 20 || installer_asked < 20) {
      Browser newcomer(kSetUpPort, "127.0.9.1");
      const auto [took, ok] = timed([&] {
        const HttpReply form = newcomer.get("/api/setup/login");
        return form.status == 200 && form.body.find("csrf_token") != std::string::npos;
      });
      ++newcomer_asked;
      newcomer_served += ok && took < std::chrono::seconds(2) ? 1 : 0;
      newcomer_slowest = std::max(newcomer_slowest, took);
      ++installer_asked;
      installer_served += installer.get("/api/setup/live/0").status == 200 ? 1 : 0;
    }
    // At least 19 of each 20.
    EXPECT_GE(newcomer_served * 20, newcomer_asked * 19)
        << newcomer_served << " of " << newcomer_asked << ", slowest " << newcomer_slowest.count()
        << " ms";
    EXPECT_GE(installer_served * 20, installer_asked * 19)
        << installer_served << " of " << installer_asked;
    // The holders were turned away and came again all along.
    EXPECT_GE(holders.closed(), 64) << station->output();
  });
}

// With the temporary folder full, the whole history as JSON and as CSV are answers that the page
// shows; once there is room again, the files come.
TEST_F(StationSetUpServer, AFullTemporaryFolderIsAnAnswerThePageShows) {
  in_station_network(*station, [&] {
    Browser installer(kSetUpPort);
    log_in(installer);
    FullFolder folder(station->inside(STATION_TEMPORARY_FOLDER));
    ASSERT_TRUE(folder.fill());
    for (const char* target : {"/api/setup/charges", "/api/setup/charges/download_csv"}) {
      SCOPED_TRACE(target);
      const HttpReply full = installer.get(target);
      EXPECT_EQ(full.status, 503);
      EXPECT_EQ(full.header("Content-Type").value_or("").rfind("application/json", 0), 0u);
      EXPECT_EQ(full.body,
                R"({"error": "The station has no room to make the file; try again later"})");
    }
    folder.empty();
    EXPECT_EQ(installer.get("/api/setup/charges").status, 200);
    EXPECT_EQ(installer.get("/api/setup/charges/download_csv").status, 200);
  });
}

// The live log opened by a logged-in page streams until the page logs out; then it is closed,
// and a ticket issued before the log-out opens nothing.
TEST_F(StationSetUpServer, TheLiveLogEndsAtLogOut) {
  in_station_network(*station, [&] {
    Browser installer(kSetUpPort);
    const std::string token = log_in(installer);
    const std::string spare_ticket = ticket_of(installer, token);
    RawConnection stream(kLiveLogPort);
    ASSERT_EQ(open_live_log(stream, ticket_of(installer, token)), 101);
    // A line logged now reaches the page: a stranger's refused log-in.
    ASSERT_TRUE(dcf::testing::wait_until([&] {
      Browser stranger(kSetUpPort);
      const HttpReply form = stranger.get("/api/setup/login");
      stranger.post_form(
          "/api/setup/login",
          {{"username", "kastel"},
           {"password", "wrong-password"},
           {"csrf_token", dcf::testing::html_attribute_of(form.body, "name=\"csrf_token\"", "value")
                              .value_or("")},
           {"submit", "Access"}});
      return receives(stream.fd(), "Can not log in. Wrong credentials", 2s);
    }));

    EXPECT_EQ(installer.get("/api/setup/logout").status, 302);
    EXPECT_TRUE(stream.ends(30s));
    EXPECT_TRUE(station->wait_for_line("WebSocketServer", "has ended", 30s)) << station->output();
    RawConnection late(kLiveLogPort);
    EXPECT_EQ(open_live_log(late, spare_ticket), 403);
  });
}

}  // namespace
