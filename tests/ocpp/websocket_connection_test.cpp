// The endpoint's connection over a websocket to the scripted central system.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "ocpp/websocket_connection.hpp"
#include "tests/fixtures/connection_pair.hpp"
#include "tests/fixtures/ocpp_websocket.hpp"
#include "tests/fixtures/scripted_central_system.hpp"

namespace dcf::ocpp {
namespace {

namespace asio = boost::asio;
using dcf::testing::run_task;
using dcf::testing::run_until;
using dcf::testing::ScriptedCentralSystem;
using toolbox::Json;

using Link = WebSocketConnection<boost::beast::tcp_stream>;

std::shared_ptr<Link> open(asio::io_context& loop, const ScriptedCentralSystem& cs) {
  return std::make_shared<Link>(
      run_task(loop, dcf::testing::open_ocpp_websocket(cs.port(), "CP_1")));
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ConnectionClosed& e) {
    return std::string("ConnectionClosed: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

// Reads until the connection fails; keeps what it read and how it ended.
struct Reader {
  std::vector<std::string> texts;
  std::exception_ptr failure;
  bool ended = false;

  void start(asio::io_context& loop, std::shared_ptr<Link> link) {
    asio::co_spawn(loop, read(std::move(link), texts), [this](std::exception_ptr e) {
      failure = e;
      ended = true;
    });
  }
  static asio::awaitable<void> read(std::shared_ptr<Link> link, std::vector<std::string>& texts) {
    for (;;) {
      auto receiving = link->recv();
      std::string text = co_await std::move(receiving);
      texts.push_back(std::move(text));
    }
  }
};

TEST(WebSocketConnection, SendsAskedForAtOnceGoOutWholeInTheOrderAsked) {
  ScriptedCentralSystem cs;
  asio::io_context loop;
  const auto link = open(loop, cs);
  Reader reader;
  reader.start(loop, link);
  constexpr int COUNT = 40;
  std::vector<std::string> frames;
  for (int i = 0; i < COUNT; ++i) {
    // Sizes that make some writes take more than one step on the socket.
    frames.push_back(R"([2,"n-)" + std::to_string(i) +
                     R"(","DataTransfer",{"vendorId":"Faxon","data":")" +
                     std::string(1 + (i % 4) * 70'000, 'x') + R"("}])");
    asio::co_spawn(loop, link->send(frames.back()), asio::detached);
  }
  ASSERT_TRUE(run_until(loop, [&] { return reader.texts.size() == COUNT; }));
  std::vector<std::string> received;
  for (const Json& event : cs.record()) {
    if (event["event"] == "in") {
      received.push_back(event["text"].get<std::string>());
    }
  }
  EXPECT_EQ(received, frames);
  run_task(loop, link->close());
  ASSERT_TRUE(run_until(loop, [&] { return reader.ended; }));
}

TEST(WebSocketConnection, ReceivingAndSendingFailOnceTheStreamIsClosed) {
  struct Row {
    const char* name;
    bool by_peer;
    std::string reader_failure;
  };
  const std::vector<Row> rows = {
      {"closed here", false, "ConnectionClosed: The connection was closed (code 1000)"},
      {"closed by the peer", true, "ConnectionClosed: The connection was closed (code 1001)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedCentralSystem cs;
    asio::io_context loop;
    const auto link = open(loop, cs);
    Reader reader;
    reader.start(loop, link);
    if (row.by_peer) {
      cs.stop();  // closes its connections with 1001
    } else {
      run_task(loop, link->close());
    }
    ASSERT_TRUE(run_until(loop, [&] { return reader.ended; }));
    EXPECT_EQ(failure_text(reader.failure), row.reader_failure);
    EXPECT_THROW(run_task(loop, link->recv()), ConnectionClosed);
    EXPECT_THROW(run_task(loop, link->send("[2,\"1\",\"Heartbeat\",{}]")), ConnectionClosed);
    run_task(loop, link->close());  // nothing more to close
  }
}

}  // namespace
}  // namespace dcf::ocpp
