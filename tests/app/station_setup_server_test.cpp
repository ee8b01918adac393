// The station's set-up server and live log from clients in its network: slow readers and a
// flood of connections hold nothing back from a logged-in installer, and the live log ends with
// the installer's session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/connection_flood.hpp"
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

class StationSetUpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    station = std::make_unique<Station>(resources_setup("config_static.cfg", devices.dir()));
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
