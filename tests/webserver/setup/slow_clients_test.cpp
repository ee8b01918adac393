// Clients that send their requests slowly, against the charger's set-up server over real HTTP:
// they hold none of its request threads, are closed at their request's deadline, and one
// address holds a bounded number of connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/files.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/webserver/setup/setup_server.hpp"

namespace dcf::morlan::webserver::testing {
namespace {

using dcf::testing::Browser;
using dcf::testing::http_request_text;
using dcf::testing::HttpReply;
using dcf::testing::RawConnection;

// The log-in form's body, as an anonymous client would post it.
const std::string kLoginBody =
    "username=admin&password=not-the-password&csrf_token=none&submit=Access";

std::string slow_body_head() {
  return "POST /api/setup/login HTTP/1.1\r\nHost: station\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(kLoginBody.size()) + "\r\n\r\n";
}

// Clients that each send one byte of their request every second while the object lives (or
// until the server closes them): half of them the log-in form's body after a whole head, the
// others a head that never ends. Each comes from an address of its own.
class SlowClients {
 public:
  SlowClients(std::uint16_t port, int per_kind) {
    for (int i = 0; i < per_kind; ++i) {
      auto body = std::make_unique<RawConnection>(port, 0, "127.0.7." + std::to_string(i + 1));
      body->send(slow_body_head());
      _clients.push_back({std::move(body), kLoginBody});
      auto head = std::make_unique<RawConnection>(port, 0, "127.0.8." + std::to_string(i + 1));
      _clients.push_back({std::move(head),
                          "GET /api/setup/home HTTP/1.1\r\nHost: station\r\n"
                          "X-Filler: " +
                              std::string(100, 'f') + "\r\n"});
    }
    _dripper = std::thread([this] { drip(); });
  }
  ~SlowClients() {
    {
      const std::lock_guard lock(_mutex);
      _stop = true;
    }
    _wake.notify_all();
    _dripper.join();
  }
  // Whether the server closed every client within the patience, none of them answered.
  bool all_closed_unanswered(std::chrono::seconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    for (Client& c : _clients) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || c.connection->read_response(left).has_value()) {
        return false;
      }
    }
    return true;
  }

 private:
  struct Client {
    std::unique_ptr<RawConnection> connection;
    std::string rest;  // what is still to be sent, a byte at a time
  };
  void drip() {
    std::unique_lock lock(_mutex);
    while (!_wake.wait_for(lock, std::chrono::seconds(1), [this] { return _stop; })) {
      for (Client& c : _clients) {
        if (c.rest.size() > 1) {  // the last byte would complete the request
          c.connection->send(c.rest.substr(0, 1));
          c.rest.erase(0, 1);
        }
      }
    }
  }

  std::vector<Client> _clients;
  std::mutex _mutex;  // guards _stop
  std::condition_variable _wake;
  bool _stop = false;
  std::thread _dripper;  // last: it starts once the clients are in place
};

class SlowClientsTest : public SetupServer {};

// Twenty slow bodies and twenty slow heads: the logged-in page's reads and actions are answered
// all along, and the slow clients are closed unanswered at their request's deadline.
TEST_F(SlowClientsTest, SlowSendersHoldNoRequestThread) {
  serve(*caller);
  Browser page = logged_in();
  const std::string token = page_token(page);
  SlowClients slow(port, 20);
  for (int i = 0; i < 10; ++i) {
    const HttpReply values = page.get("/api/setup/home");
    EXPECT_EQ(values.status, 200) << values.body;
    const HttpReply action =
        page.post_json("/api/setup/system/language", R"({"language": "1"})", token);
    EXPECT_EQ(action.status, 200) << action.body;
  }
  // A log-in from a new client is served too.
  Browser newcomer(port, "127.0.9.1");
  EXPECT_EQ(newcomer.get("/api/setup/login").status, 200);
  EXPECT_TRUE(slow.all_closed_unanswered(std::chrono::seconds(40)));
}

// One address holds at most 16 connections: a 17th is closed unanswered, while the others and
// another address are served.
TEST_F(SlowClientsTest, OneAddressHoldsABoundedNumberOfConnections) {
  serve(*caller);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<RawConnection>(port, 0, "127.0.10.1"));
    held.back()->send("GET /api/setup/login HTTP/1.1\r\nHost: station\r\n");
  }
  RawConnection one_more(port, 0, "127.0.10.1");
  one_more.send(http_request_text("GET", "/api/setup/login"));
  EXPECT_FALSE(one_more.read_response(std::chrono::seconds(5)).has_value());
  Browser other(port, "127.0.10.2");
  EXPECT_EQ(other.get("/api/setup/login").status, 200);
  // The held ones are still served once they finish their requests.
  held.front()->send("\r\n");
  const auto reply = held.front()->read_response();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace dcf::morlan::webserver::testing
