#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/handlers.hpp"
#include "log/live/channel_publisher.hpp"
#include "log/live/live_log_ticket.hpp"
#include "log/live/redis_publisher_handler.hpp"
#include "log/live/websocket_server.hpp"
#include "log/log_config.hpp"
#include "log/log_handler.hpp"
#include "log/log_writer.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/process_stop.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/log/child_guard.hpp"

namespace dcf::log {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using testing::RedisPair;

uint16_t free_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

int subscribers(const std::string& channel) {
  std::string reply = RedisPair::get().volatile_server().command({"PUBSUB", "NUMSUB", channel});
  return std::stoi(reply.substr(reply.rfind(':') + 1));
}

void publish(const std::string& text) {
  RedisPair::get().volatile_server().command({"PUBLISH", "logs", text});
}

// Every message published on "logs" from its construction on, without the time stamps.
class ChannelRecorder {
 public:
  ChannelRecorder()
      : _before(subscribers(std::string(REDIS_CHANNEL))),
        _ri(RedisPair::get().volatile_socket()),
        _sub(_ri.subscribe_to_channel(std::string(REDIS_CHANNEL))) {
    // The subscription is made once the server counts it; lines published before are not seen.
    testing::wait_until([&] { return subscribers(std::string(REDIS_CHANNEL)) > _before; });
  }
  std::vector<std::string> lines(size_t at_least) {
    std::vector<std::string> out;
    testing::wait_until([&] {
      while (auto m = _sub.get_message(0.0)) {
        _all.push_back(m->data.substr(m->data.find(' ', m->data.find(' ') + 1) + 1));
      }
      return _all.size() >= at_least;
    });
    return _all;
  }
  // Whether a line that begins with `head` and ends with `tail` comes after the one that the
  // last call found.
  bool contains(const std::string& head, const std::string& tail) {
    return testing::wait_until([&] {
      while (auto m = _sub.get_message(0.0)) {
        _all.push_back(m->data.substr(m->data.find(' ', m->data.find(' ') + 1) + 1));
      }
      for (; _found < _all.size(); ++_found) {
        if (_all[_found].starts_with(head) && _all[_found].ends_with(tail)) {
          ++_found;
          return true;
        }
      }
      return false;
    });
  }

 private:
  std::size_t _found = 0;
  int _before;
  redis_utils::RedisInterface _ri;
  redis_utils::PubSub _sub;
  std::vector<std::string> _all;
};

// The origin of the set-up page that the tests' tickets are issued to.
constexpr const char* kPageOrigin = "http://station.local";
// The set-up session that they are issued in.
constexpr const char* kPageSession = "the-page-session";

// `path` with a fresh ticket for `origin` in `session` added to its query; the session is
// recorded as living unless `ended`.
std::string ticketed(const std::string& path, const std::string& origin = kPageOrigin,
                     const std::string& session = kPageSession, bool ended = false) {
  const redis_utils::RedisInterface ri(RedisPair::get().volatile_socket());
  if (ended) {
    end_live_log_session(ri, session);
  } else {
    keep_live_log_session(ri, session, std::chrono::minutes(5));
  }
  return path + (path.find('?') == std::string::npos ? "?" : "&") +
         "ticket=" + issue_live_log_ticket(ri, origin, session);
}

// A live-log server on a free loopback port, started after a recorder of the "logs" channel, so
// that the recorder sees every line of the server's own; it logs every refusal unless
// `refusal_lines_every` is given.
struct LiveLogServer {
  explicit LiveLogServer(std::chrono::seconds refusal_lines_every = std::chrono::seconds(0))
      : port(free_port()),
        server(RedisPair::get().volatile_socket(), "127.0.0.1", port, refusal_lines_every) {
    server.start();
  }

  const uint16_t port;
  ChannelRecorder channel;
  WebSocketServer server;
  ChildGuard guard{server};
};

struct Client {
  // Opens the websocket; with `refused`, expects the server to decline and keeps its answer.
  Client(uint16_t port, const std::string& path,
         std::optional<std::string> origin = std::string(kPageOrigin), bool refused = false)
      : ws(ioc) {
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    EXPECT_TRUE(testing::wait_until([&] {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws).close(ec);
      beast::get_lowest_layer(ws).connect(at, ec);
      return !ec;
    }));
    timeval limit{10, 0};
    ::setsockopt(beast::get_lowest_layer(ws).native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                 sizeof limit);
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      if (origin) {
        request.set(beast::http::field::origin, *origin);
      }
    }));
    boost::system::error_code ec;
    ws.handshake(answer, "127.0.0.1", path, ec);
    if (refused) {
      EXPECT_EQ(ec, websocket::error::upgrade_declined) << path;
    } else if (ec) {
      throw boost::system::system_error(ec);
    }
  }
  std::string read() {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws;
  websocket::response_type answer;
};

TEST(RedisPublisherHandlerTest, PublishesTheQueueEntryAndIgnoresADownServer) {
  LogQueue queue(10, 4096);
  Logger logger("PublisherTest", DEBUG);
  auto q = std::make_shared<QueueHandler>(queue);
  q->set_formatter(std::make_unique<CustomFormatter>(kDevelopmentFormat));
  auto pub = std::make_shared<RedisPublisherHandler>(RedisPair::get().volatile_socket());
  pub->set_formatter(std::make_unique<CustomFormatter>(kDevelopmentFormat));
  logger.add_handler(q);
  logger.add_handler(pub);
  ChannelRecorder channel;
  logger.warning("ünïcode line\nsecond part");
  std::string entry;
  ASSERT_TRUE(queue.get_nowait(entry));
  redis_utils::RedisInterface ri(RedisPair::get().volatile_socket());
  auto published = channel.lines(1);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], entry.substr(entry.find(' ', entry.find(' ') + 1) + 1));

  Logger down("PublisherDown", DEBUG);
  auto nowhere = std::make_shared<RedisPublisherHandler>("/nonexistent/redis.sock");
  down.add_handler(nowhere);
  ::testing::internal::CaptureStderr();
  down.error("not published, and no note");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(RedisPublisherHandlerTest, AStalledServerHoldsNoCallerUpAndAFullQueueDropsTheOldest) {
  constexpr int kLines = 3 * static_cast<int>(ChannelPublisher::kCapacity);
  constexpr unsigned kPatience = 20;  // seconds; a caller held up ends the child with SIGALRM
  testing::RedisServer server("stalled", false);
  server.start();
  const std::string path = server.socket_path();
  redis_utils::RedisInterface ri(path);
  redis_utils::PubSub sub = ri.subscribe_to_channel(std::string(REDIS_CHANNEL));
  ASSERT_TRUE(testing::wait_until([&] {
    return server.command({"PUBSUB", "NUMSUB", "logs"}).ends_with(":1\r\n");
  }));
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const int rc = testing::run_in_child([&] {
    ::alarm(kPatience);
    testing::LogCapture dropped("RedisPublisherHandler");
    Logger logger("StalledChannel", DEBUG);
    auto outlet = std::make_shared<RedisPublisherHandler>(path);
    logger.add_handler(outlet);
    logger.info("before the stall");
    if (!ChannelPublisher::of(path).wait_idle(std::chrono::seconds(kPatience))) {
      return 1;
    }
    if (!dcf::testing::stop_process(server.pid())) {
      return 1;
    }
    for (int i = 0; i < kLines; ++i) {
      logger.info("line " + std::to_string(i));
    }
    dcf::testing::signal_process(server.pid(), SIGCONT);
    if (!ChannelPublisher::of(path).wait_idle(std::chrono::seconds(kPatience))) {
      return 2;
    }
    // One note per round of drops, a line each.
    std::string notes;
    for (const std::string& n : dropped.messages()) {
      notes += n + "\n";
    }
    return ::write(report[1], notes.data(), notes.size()) > 0 ? 0 : 3;
  });
  dcf::testing::signal_process(server.pid(), SIGCONT);
  ::close(report[1]);
  ASSERT_EQ(rc, 0);
  char buf[4096] = {};
  const std::string report_text(
      buf, static_cast<std::size_t>(std::max<ssize_t>(0, ::read(report[0], buf, sizeof buf))));
  ::close(report[0]);
  // A note for each round of drops with the number of lines it dropped, the oldest ones. The
  // publisher may take a full queue before it stalls, so the drops can come in two rounds.
  std::vector<int> drops;
  int dropped = 0;
  std::istringstream notes(report_text);
  for (std::string note; std::getline(notes, note);) {
    ASSERT_TRUE(note.starts_with("Dropped ")) << note;
    EXPECT_TRUE(note.ends_with(" lines of the 'logs' channel: its queue was full")) << note;
    drops.push_back(std::stoi(note.substr(8)));
    EXPECT_GT(drops.back(), 0) << note;
    dropped += drops.back();
  }
  ASSERT_FALSE(drops.empty()) << report_text;
  std::vector<std::string> got;
  ASSERT_TRUE(testing::wait_until([&] {
    while (auto m = sub.get_message(0.0)) {
      got.push_back(m->data);
    }
    return !got.empty() && got.back() == "line " + std::to_string(kLines - 1);
  })) << got.size();
  ASSERT_EQ(got.front(), "before the stall");
  // What arrived is in order, and only the dropped lines are missing: a run of them per note,
  // in the notes' order, each those that waited longest at the time.
  ASSERT_EQ(static_cast<int>(got.size()) - 1 + dropped, kLines);
  std::size_t gaps = 0;
  int expected = 0;
  for (std::size_t i = 1; i < got.size(); ++i) {
    if (got[i] != "line " + std::to_string(expected) && gaps < drops.size()) {
      expected += drops[gaps++];
    }
    EXPECT_EQ(got[i], "line " + std::to_string(expected)) << i;
    ++expected;
  }
  EXPECT_EQ(gaps, drops.size());
}

TEST(WebSocketServerTest, StreamsLinesToEveryClientFromItsSubscriptionOn) {
  install_channel_outlet(RedisPair::get().volatile_socket());
  LiveLogServer live;
  const uint16_t port = live.port;
  ChannelRecorder& channel = live.channel;
  WebSocketServer& server = live.server;
  const int before = subscribers("logs");
  Client first(port, ticketed("/"));
  ASSERT_TRUE(testing::wait_until([&] { return subscribers("logs") == before + 1; }));
  publish("before the second client");
  Client second(port, ticketed("/live?since=now"));
  ASSERT_TRUE(testing::wait_until([&] { return subscribers("logs") == before + 2; }));
  publish("line one");
  publish("línea dos");

  EXPECT_EQ(first.read(), "before the second client");
  // The server's own line about the second client reaches the first one only.
  std::string about_second = first.read();
  EXPECT_NE(about_second.find("[INFO][WebSocketServer]: Handling websocket 127.0.0.1:"),
            std::string::npos)
      << about_second;
  // The query, which holds the ticket, is left out.
  EXPECT_TRUE(about_second.ends_with(" connection, path: /live")) << about_second;
  for (Client* c : {&first, &second}) {
    EXPECT_EQ(c->read(), "line one");
    EXPECT_EQ(c->read(), "línea dos");
  }

  dcf::testing::signal_process(server.pid(), SIGTERM);
  for (Client* c : {&first, &second}) {
    try {
      c->read();
      ADD_FAILURE() << "a message after the stop";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), websocket::error::closed);
    }
  }
  ASSERT_TRUE(server.join(std::chrono::seconds(10)));
  EXPECT_EQ(server.exit_code(), 0);

  auto lines = channel.lines(9);
  std::vector<std::string> server_lines;
  for (const auto& l : lines) {
    if (l.find("[WebSocketServer]") != std::string::npos) {
      server_lines.push_back(l.substr(l.find(']') + 1));
    }
  }
  ASSERT_EQ(server_lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(server_lines[0], "[WebSocketServer]: Running WebSocketServer process");
  EXPECT_TRUE(server_lines[1].ends_with("connection, path: /"));
  EXPECT_EQ(server_lines[3],
            "[WebSocketServer]: Received SIGTERM. Stopping process gracefully ...");
  EXPECT_TRUE(server_lines[4].starts_with("[WebSocketServer]: Closing websocket 127.0.0.1:"));
  EXPECT_TRUE(server_lines[5].starts_with("[WebSocketServer]: Closing websocket 127.0.0.1:"));
  EXPECT_EQ(server_lines[6], "[WebSocketServer]: WebSocketServer process finished");
}

// Only a logged-in set-up page has the stream: an opening without a ticket, with one that is
// unknown or used, from a page of another origin or of a session that has ended is answered 403,
// subscribes nothing and is logged; a ticket is used up by its first opening, whatever its
// outcome.
TEST(WebSocketServerTest, OpensTheStreamOnlyForATicketFromItsPage) {
  install_channel_outlet(RedisPair::get().volatile_socket());
  LiveLogServer live;
  const uint16_t port = live.port;
  ChannelRecorder& channel = live.channel;
  const std::string foreign = ticketed("/", "http://evil.example");
  const std::string reused = ticketed("/");
  const int initial = subscribers("logs");
  Client once(port, reused);
  // Counted with the first client's subscription: the refused ones add none.
  ASSERT_TRUE(testing::wait_until([&] { return subscribers("logs") == initial + 1; }));
  const int before = initial + 1;
  struct Case {
    std::string why;
    std::string path;
    std::optional<std::string> origin;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no ticket", "/", kPageOrigin, "no ticket"},
      {"an unknown ticket", "/?ticket=" + std::string(64, 'a'), kPageOrigin, "no valid ticket"},
      {"no ticket's form", "/?ticket=*", kPageOrigin, "no valid ticket"},
      {"a used ticket", reused, kPageOrigin, "no valid ticket"},
      {"a foreign page's origin", ticketed("/"), std::string("http://evil.example"),
       "the opening does not come from the set-up page the ticket was issued to"},
      {"no origin", ticketed("/"), std::nullopt,
       "the opening does not come from the set-up page the ticket was issued to"},
      {"issued to another page", foreign, kPageOrigin,
       "the opening does not come from the set-up page the ticket was issued to"},
      {"that ticket once more from its page", foreign, std::string("http://evil.example"),
       "no valid ticket"},
      {"a session that has ended", ticketed("/", kPageOrigin, "logged-out", true), kPageOrigin,
       "the session the ticket was issued to has ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Client refused(port, c.path, c.origin, true);
    EXPECT_EQ(refused.answer.result_int(), 403);
    EXPECT_TRUE(channel.contains("[WARNING][WebSocketServer]: Refused the live log to 127.0.0.1:",
                                 ": " + c.reason));
  }
  EXPECT_EQ(subscribers("logs"), before);
  // The page's own opening streams.
  Client page(port, ticketed("/"));
  ASSERT_TRUE(testing::wait_until([&] { return subscribers("logs") == before + 1; }));
  publish("for the page");
  EXPECT_EQ(page.read(), "for the page");
  for (const std::string& line : channel.lines(0)) {
    EXPECT_EQ(line.find("ticket="), std::string::npos) << line;
  }
}

// Anyone can open: the refusals' lines are bounded, one in the period, the next one telling how
// many were left out.
TEST(WebSocketServerTest, RefusalsAreLoggedAtABoundedRate) {
  install_channel_outlet(RedisPair::get().volatile_socket());
  LiveLogServer live(WebSocketServer::REFUSAL_LINES_EVERY);
  for (int i = 0; i < 20; ++i) {
    Client refused(live.port, "/", kPageOrigin, true);
    EXPECT_EQ(refused.answer.result_int(), 403);
  }
  // The server's own next line comes after any of the refusals'.
  Client page(live.port, ticketed("/"));
  ASSERT_TRUE(live.channel.contains("[INFO][WebSocketServer]: Handling websocket ", ""));
  int refusal_lines = 0;
  for (const std::string& line : live.channel.lines(0)) {
    refusal_lines += line.find("Refused the live log") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(refusal_lines, 1) << ::testing::PrintToString(live.channel.lines(0));
}

// A stream ends when its session does (log-out, idle end): the record of the session is gone,
// and within a second or two the client is closed; another session's stream goes on.
TEST(WebSocketServerTest, AStreamEndsWithItsSession) {
  install_channel_outlet(RedisPair::get().volatile_socket());
  LiveLogServer live;
  const int before = subscribers("logs");
  Client leaving(live.port, ticketed("/", kPageOrigin, "leaving"));
  Client staying(live.port, ticketed("/", kPageOrigin, "staying"));
  ASSERT_TRUE(testing::wait_until([&] { return subscribers("logs") == before + 2; }));
  end_live_log_session(redis_utils::RedisInterface(RedisPair::get().volatile_socket()), "leaving");
  EXPECT_TRUE(live.channel.contains("[INFO][WebSocketServer]: The set-up session of websocket ",
                                    " has ended"));
  try {
    for (;;) {
      leaving.read();  // lines logged meanwhile, then the close
    }
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), websocket::error::closed);
  }
  ASSERT_TRUE(testing::wait_until([&] { return subscribers("logs") == before + 1; }));
  publish("for the staying page");
  std::string got;
  while (got != "for the staying page") {
    got = staying.read();
  }
}

// A client that holds its connection up in one of three ways; a stop must not wait for it.
enum class Stall { Silent, HalfRequest, NotReading };

// The Redis clients that subscribe to "logs" hold more than `bytes` of replies not yet taken.
bool subscriber_backlog_over(std::size_t bytes) {
  const std::string list = RedisPair::get().volatile_server().command({"CLIENT", "LIST"});
  for (std::size_t at = list.find("omem="); at != std::string::npos;
       at = list.find("omem=", at + 1)) {
    if (std::stoull(list.substr(at + 5)) > bytes) {
      return true;
    }
  }
  return false;
}

TEST(WebSocketServerTest, StopEndsTheProcessWhateverItsClientsDo) {
  install_channel_outlet(RedisPair::get().volatile_socket());
  for (Stall stall : {Stall::Silent, Stall::HalfRequest, Stall::NotReading}) {
    SCOPED_TRACE(static_cast<int>(stall));
    const uint16_t port = free_port();
    WebSocketServer server(RedisPair::get().volatile_socket(), "127.0.0.1", port);
    server.start();
    ChildGuard guard(server);
    asio::io_context ioc;
    tcp::socket raw(ioc);
    std::unique_ptr<Client> reader;
    if (stall == Stall::NotReading) {
      const int before = subscribers("logs");
      reader = std::make_unique<Client>(port, ticketed("/"));
      ASSERT_TRUE(testing::wait_until([&] { return subscribers("logs") == before + 1; }));
      // Lines far beyond what the socket buffers take: the server's send waits on the client.
      const std::string big(64 * 1024, 'x');
      for (int i = 0; i < 200 && !subscriber_backlog_over(1 << 20); ++i) {
        publish(big);
      }
      ASSERT_TRUE(testing::wait_until([] { return subscriber_backlog_over(1 << 20); }));
    } else {
      const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
      ASSERT_TRUE(testing::wait_until([&] {
        boost::system::error_code ec;
        raw.close(ec);
        raw.connect(at, ec);
        return !ec;
      }));
      if (stall == Stall::HalfRequest) {
        asio::write(raw, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
      }
    }
    dcf::testing::signal_process(server.pid(), SIGTERM);
    EXPECT_TRUE(server.join(std::chrono::seconds(5)));
    EXPECT_EQ(server.exit_code(), 0);
  }
}

TEST(WebSocketServerTest, PortTakenEndsTheProcessWithAServerError) {
  install_channel_outlet(RedisPair::get().volatile_socket());
  asio::io_context ioc;
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ChannelRecorder channel;
  WebSocketServer server(RedisPair::get().volatile_socket(), "127.0.0.1",
                         taken.local_endpoint().port());
  server.start();
  ChildGuard guard(server);
  ASSERT_TRUE(server.join(std::chrono::seconds(10)));
  auto lines = channel.lines(3);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[ERROR][WebSocketServer]: Server error: Address already in use");
  EXPECT_EQ(lines[2], "[CRITICAL][WebSocketServer]: WebSocketServer process finished");
}

}  // namespace
}  // namespace dcf::log
