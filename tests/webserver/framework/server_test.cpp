#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/connection_flood.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/webserver/framework/test_site.hpp"

namespace dcf::webserver::framework {
namespace {

using dcf::testing::Browser;
using dcf::testing::http_exchange;
using dcf::testing::http_request_text;
using dcf::testing::HttpReply;
using dcf::testing::RawConnection;

constexpr std::size_t kBigReply = 16 << 20;

// A public route whose reply is far larger than the socket buffers of a client that never
// reads.
void add_big_route(Application&, Blueprint& setup) {
  setup.route("/big", {"GET"}, "big",
              [](Request&) { return html_response(std::string(kBigReply, 'x')); },
              {.login_required = false});
}

// Limits far longer than any patience of these tests: only the design keeps the way free.
ServerOptions patient_limits() {
  return {.idle_timeout = std::chrono::seconds(120),
          .request_timeout = std::chrono::seconds(120),
          .io_timeout = std::chrono::seconds(120)};
}

// A client that asks for the big reply and never reads it: the request thread writing it
// waits on the full socket.
std::unique_ptr<RawConnection> stalled_reader(std::uint16_t port) {
  auto connection = std::make_unique<RawConnection>(port, 4096);
  connection->send(http_request_text("GET", "/api/setup/big"));
  return connection;
}

TEST(Server, IdleSilentAndStalledConnectionsLeaveRequestsAnswered) {
  test::TestSite site(add_big_route, patient_limits());
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConnection>(site.port()));  // silent
  }
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConnection>(site.port()));
    held.back()->send("GET /static/app.js HTTP/1.1\r\nHost: x\r\n");  // the head never ends
  }
  held.push_back(stalled_reader(site.port()));
  Browser browser(site.port());
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(browser.get("/static/app.js").status, 200);
  }
  // A kept-alive connection serves request after request, pipelined ones in order.
  RawConnection keep(site.port());
  keep.send(http_request_text("GET", "/open/items/1") + http_request_text("GET", "/open/items/2"));
  EXPECT_NE(keep.read_response()->body.find("\"item_id\": 1"), std::string::npos);
  EXPECT_NE(keep.read_response()->body.find("\"item_id\": 2"), std::string::npos);
  keep.send(http_request_text("GET", "/open/items/3"));
  EXPECT_NE(keep.read_response()->body.find("\"item_id\": 3"), std::string::npos);
}

// Text in which every stretch differs from the next, so that a byte lost, doubled or moved
// shows.
std::string numbered_text(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; text.size() < length; ++i) {
    text += std::to_string(i) + ",";
  }
  text.resize(length);
  return text;
}

// Sixteen clients that pipeline a hundred requests each for answers far larger than their
// receive windows, half a file sent from disk and half a body in memory, and read nothing: a
// logged-in page is served all along; once a client reads, it gets every answer whole and in
// order.
TEST(Server, SlowReadersHoldNoRequestThread) {
  const std::string body = numbered_text(300000);
  test::TestSite site(
      [&](Application&, Blueprint& setup) {
        setup.route("/numbers", {"GET"}, "numbers", [&](Request&) { return html_response(body); },
                    {.login_required = false});
      },
      patient_limits());
  { std::ofstream(site.root() / "static/numbers.js", std::ios::binary) << body; }
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < 16; ++i) {
    std::string pipelined;
    for (int j = 0; j < 100; ++j) {
      pipelined +=
          http_request_text("GET", i % 2 == 0 ? "/static/numbers.js" : "/api/setup/numbers");
    }
    // From an address of their own: one address may hold no more.
    readers.push_back(std::make_unique<RawConnection>(site.port(), 1024, "127.0.3.1"));
    ASSERT_TRUE(readers.back()->send(pipelined));
  }
  Browser browser(site.port());
  site.log_in(browser);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(browser.get("/api/setup/who").status, 200);
  }
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) {
      const std::optional<HttpReply> reply = readers[i]->read_response();
      ASSERT_TRUE(reply.has_value()) << i << " " << j;
      EXPECT_EQ(reply->status, 200);
      EXPECT_TRUE(reply->body == body) << i << " " << j << ": " << reply->body.size() << " bytes";
    }
  }
}

// Connections from more addresses than the table holds shares: only anonymous ones that hold
// nothing owed make room, so a logged-in browser's new connections are answered beside the
// flood and its kept-alive connection and an answer on its way keep theirs.
TEST(Server, AConnectionFloodMakesRoomOnlyFromIdleAnonymousConnections) {
  ServerOptions options = patient_limits();
  options.max_connections = 16;
  options.max_connections_per_address = 4;
  test::TestSite site(add_big_route, options);
  Browser browser(site.port());
  site.log_in(browser);
  const auto who = [&] {
    return http_request_text("GET", "/api/setup/who", {{"Cookie", "session=" + browser.session()}});
  };
  RawConnection kept(site.port(), 0, "127.0.11.1");
  kept.send(who());
  ASSERT_EQ(kept.read_response().value_or(HttpReply{}).status, 200);
  auto stalled = std::make_unique<RawConnection>(site.port(), 4096, "127.0.11.2");
  stalled->send(http_request_text("GET", "/api/setup/big"));
  {
    dcf::testing::ConnectionFlood flood({.port = site.port(),
                                         .target = "/open/items/1",
                                         .pipelined = 4,
                                         .kept = 8,
                                         .source_prefix = "127.0.12."});
    ASSERT_TRUE(dcf::testing::wait_until([&] { return flood.opened() >= 500; }));
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
      answered += browser.get("/api/setup/who").status == 200 ? 1 : 0;
    }
    EXPECT_GE(answered, 19);
    kept.send(who());
    EXPECT_EQ(kept.read_response().value_or(HttpReply{}).status, 200);
  }
  const std::optional<HttpReply> big = stalled->read_response(std::chrono::seconds(60));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->body.size(), kBigReply);
}

// A full table makes room at the address that holds the most connections, its oldest first,
// whether it is silent or sending its request slowly, so that no address holds the table against
// a fresh one; the connections left keep working. Answers on their way keep their connections:
// with only such left, a newcomer is closed at once.
TEST(Server, AFullTableMakesRoomAtTheAddressThatHoldsTheMost) {
  ServerOptions options = patient_limits();
  options.max_connections = 4;
  options.max_connections_per_address = 3;
  test::TestSite site(add_big_route, options);
  const auto from = [&](const std::string& source, bool partial) {
    auto connection = std::make_unique<RawConnection>(site.port(), 0, source);
    if (partial) {
      connection->send("GET /open/items/2 HTTP/1.1\r\n");
    }
    return connection;
  };
  // In the order accepted: three from one address, one from another.
  std::vector<std::unique_ptr<RawConnection>> held;
  held.push_back(from("127.0.13.1", false));
  held.push_back(from("127.0.13.1", true));
  held.push_back(from("127.0.13.1", false));
  held.push_back(from("127.0.13.2", true));
  // Each newcomer from a fresh address is answered and stays; room is made from 127.0.13.1 while
  // it holds the most, and then, all holding one, from the oldest.
  std::vector<std::unique_ptr<RawConnection>> newcomers;
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    newcomers.push_back(from("127.0.14." + std::to_string(i + 1), false));
    newcomers.back()->send(http_request_text("GET", "/open/items/3"));
    EXPECT_EQ(newcomers.back()->read_response().value_or(HttpReply{}).status, 200);
    EXPECT_TRUE(held[i]->ends());
    for (std::size_t j = i + 1; j < held.size(); ++j) {
      EXPECT_FALSE(held[j]->ends(std::chrono::milliseconds(0))) << j;
    }
  }
  newcomers.front()->send(http_request_text("GET", "/open/items/4"));
  EXPECT_NE(newcomers.front()->read_response().value_or(HttpReply{}).body.find("\"item_id\": 4"),
            std::string::npos);

  // Readers that stall answers take the places of the newcomers once these are idle, and keep
  // them.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(dcf::testing::wait_until([&] {
      auto reader =
          std::make_unique<RawConnection>(site.port(), 4096, "127.0.15." + std::to_string(i + 1));
      reader->send(http_request_text("GET", "/api/setup/big"));
      // Its answer is on its way, or it was turned away while every newcomer was still busy.
      char start[5];
      if (!dcf::testing::wait_until([&] {
            pollfd pfd{reader->fd(), POLLIN, 0};
            return ::poll(&pfd, 1, 0) > 0;
          }) ||
          ::recv(reader->fd(), start, sizeof start, MSG_PEEK) != sizeof start) {
        return false;
      }
      stalled.push_back(std::move(reader));
      return true;
    }));
  }
  EXPECT_TRUE(dcf::testing::wait_until(
      [&] {
        RawConnection newcomer(site.port(), 0, "127.0.16.1");
        newcomer.send(http_request_text("GET", "/open/items/3"));
        return newcomer.ends(std::chrono::seconds(2));
      },
      std::chrono::seconds(60)));
  for (const auto& reader : stalled) {
    const std::optional<HttpReply> big = reader->read_response(std::chrono::seconds(60));
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->body.size(), kBigReply);
  }
}

TEST(Server, SlowHeadsAndIdleConnectionsAreClosedAtTheirDeadlines) {
  test::TestSite site({}, {.idle_timeout = std::chrono::milliseconds(200),
                           .request_timeout = std::chrono::milliseconds(300)});
  RawConnection silent(site.port());
  RawConnection slow(site.port());
  slow.send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(silent.ends());
  EXPECT_TRUE(slow.ends());
}

// Bodies of at most the buffered-body size are taken before a request thread is given the
// request: slow ones hold none and are closed unanswered at their request's deadline; a
// chunked one is taken by its chunks; one that expects "100 Continue" gets it at once.
TEST(Server, SmallBodiesAreTakenWholeBeforeARequestThreadServesThem) {
  test::TestSite site({}, {.request_timeout = std::chrono::seconds(2)});
  Browser browser(site.port());
  const std::string token = site.log_in(browser);
  const std::string echo =
      "POST /api/setup/echo HTTP/1.1\r\nHost: x\r\nCookie: session=" + browser.session() +
      "\r\nX-CSRF-Token: " + token + "\r\nContent-Type: application/json\r\n";
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 6; ++i) {  // more than the request threads
    slow.push_back(std::make_unique<RawConnection>(site.port()));
    slow.back()->send(echo + (i % 2 == 0 ? "Content-Length: 10\r\n\r\n[1,"
                                         : "Transfer-Encoding: chunked\r\n\r\n5\r\n[1"));
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(browser.get("/open/items/1").status, 200);
  }
  RawConnection chunked(site.port());
  chunked.send(echo + "Transfer-Encoding: chunked\r\n\r\n3\r\n[1,\r\n2;x=1\r\n2]\r\n0\r\n\r\n");
  const auto chunked_reply = chunked.read_response();
  ASSERT_TRUE(chunked_reply);
  EXPECT_EQ(chunked_reply->body, R"({"echo": [1, 2]})");
  // The coding's name in any letter case, as both readers of the head take it; the request
  // after it is the next one.
  chunked.send(echo + "Transfer-Encoding: Chunked\r\n\r\n3\r\n[3,\r\n2\r\n4]\r\n0\r\n\r\n" +
               http_request_text("GET", "/open/items/5"));
  EXPECT_EQ(chunked.read_response().value_or(HttpReply{}).body, R"({"echo": [3, 4]})");
  EXPECT_NE(chunked.read_response().value_or(HttpReply{}).body.find("\"item_id\": 5"),
            std::string::npos);
  RawConnection expecting(site.port());
  expecting.send(echo + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  const auto interim = expecting.read_response(std::chrono::seconds(20), true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  expecting.send("[3,4]");
  std::optional<HttpReply> final_reply;
  do {  // the library may say "100 Continue" once more: a client takes any number
    final_reply = expecting.read_response(std::chrono::seconds(20), true);
  } while (final_reply && final_reply->status == 100);
  ASSERT_TRUE(final_reply);
  EXPECT_EQ(final_reply->status, 200);
  for (const auto& connection : slow) {
    EXPECT_FALSE(connection->read_response(std::chrono::seconds(20)).has_value());
  }
}

// Where a request ends is decided by one reader: a chunked body that it refuses is answered at
// once and its connection ends, whatever the limits of a request thread; a sound one reaches the
// view whole and the request after it is the next one. A request names its host once (HTTP/1.1
// requires it).
TEST(Server, ChunkedBodiesAndHostFieldsAreReadOneWay) {
  test::TestSite site({}, patient_limits());
  Browser browser(site.port());
  const std::string token = site.log_in(browser);
  const std::string echo =
      "POST /api/setup/echo HTTP/1.1\r\nHost: x\r\nCookie: session=" + browser.session() +
      "\r\nX-CSRF-Token: " + token +
      "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string next = http_request_text("GET", "/open/items/5");
  struct Case {
    std::string request;
    int status;
    std::string echoed;  // the view's answer to a served body
  };
  const Case cases[] = {
      {echo + "0x5\r\n[1,2]\r\n0\r\n\r\n", 400},
      {echo + "0x5\r\n[1,2]\r\n", 400},  // and no last chunk
      {echo + "-5\r\n[1,2]\r\n0\r\n\r\n", 400},
      {echo + " 5\r\n[1,2]\r\n0\r\n\r\n", 400},
      {echo + "5 x\r\n[1,2]\r\n0\r\n\r\n", 400},
      {echo + "5\r\n[1,2]xx0\r\n\r\n", 400},         // data not followed by CR LF
      {echo + "5\r\n[1,2]\r0\r\n\r\n", 400},         // nor by a lone CR
      {echo + "5;a\nb\r\n[1,2]\r\n0\r\n\r\n", 400},  // a bare LF in an extension
      {echo + "5\n[1,2]\r\n0\r\n\r\n", 400},         // ending a size line
      {echo + "5;a\rb\r\n[1,2]\r\n0\r\n\r\n", 400},
      {echo + "5\r\n[1,2]\r\n0\r\nX-Sum: 1\n\r\n", 400},  // in a trailer
      {echo + "5\r\n[1,2]\r\n0\r\nX-Sum : 1\r\n\r\n", 400},
      {echo + "\r\n", 400},
      {echo + "100001\r\n", 413},  // one chunk over the body limit, refused before its data
      {echo + "80000\r\n" + std::string(0x80000, ' ') + "\r\n80001\r\n", 413},
      {"GET /open/items/1 HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"GET /open/items/1 HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", 400},
      {"GET /open/items/1 HTTP/1.1\r\n\r\n", 400},
      {"GET /open/items/1 HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      // Served: extensions, trailers, leading zeros and capital digits; the request after the
      // body is the next one.
      {echo + "3;n=v;flag\r\n[1,\r\n002 ; n=\"v\"\r\n2]\r\n0\r\nX-Sum: 3\r\n\r\n", 200,
       R"({"echo": [1, 2]})"},
      {echo + "A\r\n[1, 2, 33]\r\n00\r\n\r\n", 200, R"({"echo": [1, 2, 33]})"},
      {"GET /open/items/1 HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"GET http://x/open/items/1 HTTP/1.1\r\nHost: x\r\n\r\n", 200},  // the absolute form
      {"GET HTTP://x:80?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", 302},        // the guarded main page
      {"GET /open/items/1 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 400));
    RawConnection connection(site.port());
    connection.send(c.request + next);
    const std::optional<HttpReply> reply = connection.read_response();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    if (c.status >= 400) {
      EXPECT_EQ(reply->header("Connection"), "close");
      EXPECT_EQ(reply->all("X-Frame-Options"), std::vector<std::string>{"DENY"});
      EXPECT_TRUE(connection.ends());
      continue;
    }
    if (!c.echoed.empty()) {
      EXPECT_EQ(reply->body, c.echoed);
    }
    EXPECT_NE(connection.read_response().value_or(HttpReply{}).body.find("\"item_id\": 5"),
              std::string::npos);
  }
}

TEST(Server, StopClosesEveryConnectionAndReturnsWithARequestInFlight) {
  auto site = std::make_unique<test::TestSite>(add_big_route, patient_limits());
  Browser browser(site->port());
  const std::string token = site->log_in(browser);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConnection>(site->port()));
  }
  held.push_back(stalled_reader(site->port()));
  // An upload in flight: its view waits for the rest of the body (one larger than the bodies
  // that the server takes whole before serving).
  auto upload = std::make_unique<RawConnection>(site->port());
  upload->send(http_request_text("POST", "/api/setup/upload",
                                 {{"Cookie", "session=" + browser.session()},
                                  {"X-CSRF-Token", token},
                                  {"Content-Type", "multipart/form-data; boundary=xyz"},
                                  {"Content-Length", "4000000"}},
                                 "--xyz\r\nContent-Disposition: form-data; name=\"file\"; "
                                 "filename=\"a.zip\"\r\n\r\npartial"));
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    for (const auto& entry : std::filesystem::directory_iterator(site->root())) {
      if (entry.path().filename().string().starts_with("upload-")) {
        return true;
      }
    }
    return false;
  }));
  auto stopped = std::async(std::launch::async, [&] { return site->stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(stopped.get());  // every request thread ended
  for (const auto& connection : held) {
    EXPECT_TRUE(connection->ends());
  }
  EXPECT_TRUE(upload->ends());
  const std::filesystem::path root = site->root();
  site.reset();
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(Server, FailuresFilesAndStrayBodies) {
  dcf::testing::LogCapture log("webserver");
  test::TestSite site;
  Browser browser(site.port());
  site.log_in(browser);

  const HttpReply failed = browser.get("/api/setup/fail");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body.find("broken view"), std::string::npos);
  const auto lines = log.messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Exception on /api/setup/fail [GET]", 0), 0u) << lines.back();

  const HttpReply file = browser.get("/api/setup/download");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "a,b\n1,2\n");
  EXPECT_EQ(file.header("Content-Disposition"), "attachment; filename=\"report.csv\"");
  EXPECT_EQ(file.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_TRUE(dcf::testing::wait_until(
      [&] { return std::filesystem::exists(site.root() / "cleanup-ran"); }));
  EXPECT_FALSE(std::filesystem::exists(site.root() / "report-in-flight.csv"));

  // A body that no route reads is never taken for a next request.
  RawConnection stray(site.port());
  stray.send(
      "GET /open/items/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 36\r\n\r\n"
      "GET /open/items/666 HTTP/1.1\r\n\r\n");
  const auto first = stray.read_response();
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find("\"item_id\": 1"), std::string::npos);
  EXPECT_EQ(first->header("Connection"), "close");
  EXPECT_TRUE(stray.ends());

  const HttpReply malformed = [&] {
    RawConnection c(site.port());
    c.send("NONSENSE\r\n\r\n");
    return c.read_response().value_or(HttpReply{});
  }();
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.header("Connection"), "close");
  EXPECT_NE(malformed.body.find("<h1>Bad Request</h1>"), std::string::npos);
}

// Anonymous requests with hostile heads are refused with a client error, and write no error
// line: any client could write them at will.
TEST(Server, HostileHeadsAreRefusedWithoutAnErrorLine) {
  dcf::testing::LogCapture log("webserver");
  test::TestSite site;
  struct Case {
    std::string head;
    int status;
    bool closes = false;  // checked where true: the answer ends the connection
  };
  // A request after a head that is refused for its framing: never to be answered.
  const std::string next = "GET /open/items/666 HTTP/1.1\r\nHost: x\r\n\r\n";
  const Case cases[] = {
      {"GET /open/items/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
       413},
      {"POST /api/setup/login HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
       413},
      {"POST /api/setup/login HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n",
       413},
      {"POST /api/setup/login HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\n",
       413},
      {"GET /static/app.js HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"GET /static/%2e%2e/secret.txt HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      // A chunked body that the server refuses itself, before the route's log-in guard.
      {"POST /api/setup/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       true},
      // Heads whose body could be read two ways: which request comes next is not known, so the
      // connection ends with the answer and what follows is never served.
      {"GET /open/items/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 50\r\n\r\n"
       "hello" +
           next,
       400, true},
      {"POST /api/setup/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
       "content-length: 50\r\n\r\nhello" +
           next,
       400, true},
      {"POST /api/setup/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           next,
       400, true},
      {"POST /api/setup/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "0\r\n\r\n" +
           next,
       400, true},
      {"POST /api/setup/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
       "0\r\n\r\n" +
           next,
       400, true},
      {"POST /api/setup/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           next,
       400, true},
      {"POST /api/setup/login HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n\r\nhello" + next, 400,
       true},
      {"POST /api/setup/login HTTP/1.1\r\nHost: x\nContent-Length: 5\r\n\r\nhello" + next, 400,
       true},
      {"POST /api/setup/login HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n Content-Length: 5\r\n\r\n"
       "hello" +
           next,
       400, true},
      {"POST /api/setup/login HTTP/1.1\r\nHost: x\r\nContent-Length: %35\r\n\r\nhello" + next, 400,
       true},
      // A head beyond the server's buffer is read no further.
      {"GET /open/items/1 HTTP/1.1\r\nHost: x\r\n" +
           [] {
             std::string lines;
             for (int i = 0; i < 5; ++i) {
               lines += "X-More-" + std::to_string(i) + ": " + std::string(4000, 'm') + "\r\n";
             }
             return lines;
           }() +
           "\r\n",
       431, true},
      // The same length twice frames the body one way.
      {"GET /open/items/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n"
       "hello",
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    RawConnection connection(site.port());
    connection.send(c.head);
    const std::optional<HttpReply> reply = connection.read_response();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    if (c.closes) {
      EXPECT_EQ(reply->header("Connection"), "close");
      EXPECT_TRUE(connection.ends());
    }
  }
  for (const std::string& line : log.messages()) {
    ADD_FAILURE() << line;
  }
}

// Every answer, of a view, a static file, a refusal or the library's own, may be shown in no
// frame and taken for no other type than it is sent as.
TEST(Server, EveryAnswerForbidsFramingAndSniffing) {
  test::TestSite site;
  Browser browser(site.port());
  site.log_in(browser);
  std::vector<HttpReply> replies = {browser.get("/"), browser.get("/api/setup/who"),
                                    browser.get("/static/app.js"), browser.get("/nowhere"),
                                    http_exchange(site.port(), "GET", "/api/setup/who")};
  RawConnection malformed(site.port());
  malformed.send("NONSENSE\r\n\r\n");
  replies.push_back(malformed.read_response().value_or(HttpReply{}));
  const int statuses[] = {200, 200, 200, 404, 302, 400};
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].status, statuses[i]);
    EXPECT_EQ(replies[i].all("X-Frame-Options"), std::vector<std::string>{"DENY"});
    EXPECT_EQ(replies[i].all("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
  }
}

// A client that takes gzip (every browser) gets a long answer gzipped at the server's own level,
// never in another coding, with one length, that of what it receives: with two, a browser
// refuses the answer. A short answer goes as it is. The after-request hooks see the answer as the
// view gave it.
TEST(Server, ALongAnswerIsGzippedForAClientThatTakesItWithOneLength) {
  std::mutex mutex;
  std::vector<std::string> hooked;
  test::TestSite site([&](Application& app, Blueprint&) {
    app.after_request([&](const Request&, const ResponseRecord& response) {
      const std::lock_guard lock(mutex);
      hooked.emplace_back(response.body);
    });
  });
  const auto plain_of = [](std::size_t length) {
    return R"({"rule": "string", "args": {"name": ")" + std::string(length, 'a') + "\"}}";
  };
  dcf::testing::TempDir dir;
  struct Case {
    const char* accepted;
    std::size_t name_length;
    bool gzipped;
  };
  const Case cases[] = {
      {"", 2000, false},
      {"gzip", 2000, true},
      {"gzip, deflate, br, zstd", 2000, true},  // a browser's: gzip, never br
      {"br", 2000, false},
      {"deflate, gzip;q=0", 2000, false},
      {"*", 2000, true},
      {"GZIP; q=0.5", 2000, true},
      {"gzip, deflate, br, zstd", 400, false},  // too short to pay
  };
  std::vector<std::string> answered;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.accepted) + " " + std::to_string(c.name_length));
    const std::string plain = plain_of(c.name_length);
    answered.push_back(plain);
    const dcf::testing::HttpReply reply = dcf::testing::http_exchange(
        site.port(), "GET", "/open/items/" + std::string(c.name_length, 'a'),
        {{"Accept-Encoding", c.accepted}});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.all("Content-Length"),
              std::vector<std::string>{std::to_string(reply.body.size())});
    EXPECT_EQ(reply.header("Content-Encoding").value_or(""), c.gzipped ? "gzip" : "");
    EXPECT_EQ(reply.header("Vary").value_or(""), c.name_length > 1000 ? "Accept-Encoding" : "");
    if (c.gzipped) {
      EXPECT_LT(reply.body.size(), plain.size() / 4);
      EXPECT_EQ(dcf::testing::gunzip(dir.write("reply.gz", reply.body)), plain);
    } else {
      EXPECT_EQ(reply.body, plain);
    }
  }
  site.stop();
  const std::lock_guard lock(mutex);
  EXPECT_EQ(hooked, answered);
}

// A file answer (the charge history, the log) is gzipped from disk a buffer at a time for a
// client that takes gzip, and sent with the length of what it receives; its file may be removed
// after the request as before. A short file, a type that does not pay, or a client without gzip
// get the file as it is. The compressed copy leaves nothing in the temporary folder (which the
// test program checks empty at its end).
TEST(Server, AFileAnswerIsGzippedFromDiskForAClientThatTakesIt) {
  std::string rows = "id,startTime,energy\n";
  for (int i = 0; rows.size() < (3u << 20); ++i) {  // several of the compressor's buffers
    rows += "dev-" + std::to_string(i % 2) + ",2024-05-" + std::to_string(10 + i % 18) +
            " 08:" + std::to_string(10 + i % 50) + ":00," + std::to_string(12000 + i * 7 % 1013) +
            ".5\n";
  }
  const dcf::testing::TempDir files;
  const std::filesystem::path folder = files.path();
  test::TestSite site([&](Application&, Blueprint& setup) {
    setup.route("/file/<name>", {"GET"}, "file", [folder, rows](Request& request) {
      const std::string name = std::get<std::string>(request.view_args().at("name"));
      const std::filesystem::path path = folder / ("answer-" + name);
      std::ofstream(path, std::ios::binary) << (name == "short.csv" ? "a,b\n1,2\n" : rows);
      request.after_this_request([path] { std::filesystem::remove(path); });
      return send_file(path.string(), {.as_attachment = true, .download_name = name});
    });
  });
  Browser browser(site.port());
  site.log_in(browser);
  dcf::testing::TempDir dir;
  const struct {
    const char* name;
    const char* accepted;
    bool gzipped;
  } cases[] = {
      {"history.csv", "gzip, deflate, br, zstd", true},
      {"history.json", "gzip", true},
      {"history.csv", "", false},
      {"history.csv", "gzip;q=0", false},
      {"history.zip", "gzip", false},
      {"short.csv", "gzip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.accepted);
    const HttpReply reply = browser.request("GET", std::string("/api/setup/file/") + c.name,
                                            {{"Accept-Encoding", c.accepted}});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.all("Content-Length"),
              std::vector<std::string>{std::to_string(reply.body.size())});
    EXPECT_EQ(reply.header("Content-Encoding").value_or(""), c.gzipped ? "gzip" : "");
    const std::string plain = std::string(c.name) == "short.csv" ? "a,b\n1,2\n" : rows;
    if (c.gzipped) {
      EXPECT_EQ(reply.header("Vary").value_or(""), "Accept-Encoding");
      EXPECT_LT(reply.body.size(), plain.size() / 4);
      EXPECT_EQ(dcf::testing::gunzip(dir.write("reply.gz", reply.body)), plain);
    } else {
      EXPECT_EQ(reply.body, plain);
    }
  }
  EXPECT_TRUE(dcf::testing::wait_until([&] { return std::filesystem::is_empty(folder); }));
}

}  // namespace
}  // namespace dcf::webserver::framework
