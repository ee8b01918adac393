// The link to the central system: the URI, the opening, the registration and its answers, the
// failures of an opening, TLS with Basic authentication, and the keep-alive pings, against the
// scripted central system on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ocpp16/managers/central_system_connection_manager.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/record_failures.hpp"
#include "tests/fixtures/test_ca.hpp"
#include "tests/ocpp16_link/link_fixture.hpp"

namespace dcf::ocpp16::testing {
namespace {

using dcf::testing::ScriptedCentralSystem;
using dcf::testing::wait_until;
using std::chrono::seconds;

Json boot_answer(const std::string& status, int interval) {
  return {{"BootNotification",
           {{"result", {{"status", status}, {"interval", interval}, {"currentTime", "${now}"}}}}}};
}

bool registered_in(LinkTest& test, seconds limit = seconds(15)) {
  return wait_until([&] { return test.connection_ok(); }, limit);
}

// A loopback port that nothing listens on.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

TEST_F(LinkTest, TheUriJoinsUrlAndIdentityWithOneSlash) {
  struct Case {
    std::string url, id, uri;
  };
  const std::vector<Case> cases = {
      {"ws://cs.example:9000/ocpp/", "/CP_1", "ws://cs.example:9000/ocpp/CP_1"},
      {"/ws://cs.example/ocpp", "CP_1/", "ws://cs.example/ocpp/CP_1"},
      {"ws://cs.example//", "//12345//", "ws://cs.example/12345"},
      {"ws://cs.example", "0042", "ws://cs.example/0042"},
      {"ws://cs.example", "1e3", "ws://cs.example/1e3"},
      {"", "", "/"},
  };
  set_keys("", "");
  build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " + " + c.id);
    put("URL", c.url);
    put("ID", c.id);
    EXPECT_EQ(cp->connection_manager->ocpp_uri(), c.uri);
  }
}

TEST_F(LinkTest, SettingsCarryTlsAndAuthorisationForWssOnlyAndShowTheHeaderMasked) {
  set_keys("ws://cs.example", "CP_1", "20");
  put("AuthorizationKey", "s3cr3t-key");
  build();
  CentralSystemConnectionManager& manager = *cp->connection_manager;
  const ConnectionSettings plain = manager.get_wss_args(manager.get_base_args());
  EXPECT_EQ(plain.subprotocols, std::vector<std::string>{"ocpp1.6"});
  EXPECT_EQ(plain.ping_interval, 20);
  EXPECT_FALSE(plain.authorization);
  EXPECT_FALSE(plain.ca_file);
  EXPECT_EQ(plain.text(),
            "{'subprotocols': ['ocpp1.6'], 'ping_interval': 20, 'compression': None}");

  put("URL", "wss://cs.example");
  const ConnectionSettings secure = manager.get_wss_args(manager.get_base_args());
  EXPECT_EQ(secure.authorization, basic_authorization("CP_1", "s3cr3t-key"));
  EXPECT_EQ(*secure.authorization, "Basic Q1BfMTpzM2NyM3Qta2V5");
  EXPECT_EQ(secure.ca_file, std::string(CentralSystemConnectionManager::DEFAULT_CA_FILE));
  EXPECT_EQ(secure.text().find("s3cr3t"), std::string::npos);
  EXPECT_NE(secure.text().find("'extra_headers': {'Authorization': '***'}"), std::string::npos);
}

TEST_F(LinkTest, OpensWithTheSubprotocolAndRegistersOncePerRun) {
  ScriptedCentralSystem cs;
  set_keys(cs.url(""), "CP_1");
  build();
  EXPECT_EQ(cp->connection_manager->is_connected_to_websocket(), std::nullopt);
  start_link();
  ASSERT_TRUE(registered_in(*this));
  EXPECT_EQ(stored("HeartbeatInterval"), "300");  // the central system's interval
  EXPECT_TRUE(cp->connection_manager->msg_out_allowed);
  EXPECT_TRUE(
      manager_log.contains(log::INFO, "handle_boot_notification| Connected to central system."));

  const std::vector<Event> opened = events_of(cs.record(), "open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].line["path"], "/CP_1");
  EXPECT_EQ(opened[0].line["protocol"], "ocpp1.6");
  EXPECT_EQ(opened[0].line["headers"]["Sec-WebSocket-Protocol"], "ocpp1.6");
  EXPECT_FALSE(opened[0].line["headers"].contains("Authorization"));  // never in clear
  const std::vector<Event> boots = calls_of(cs.record(), "BootNotification");
  ASSERT_EQ(boots.size(), 1u);
  const Json boot = toolbox::parse_json(boots[0].line["text"].get<std::string>());
  EXPECT_EQ(boot[3], Json({{"chargePointModel", "DC-60"},
                           {"chargePointVendor", "Faxon"},
                           {"chargePointSerialNumber", "SN-1"},
                           {"firmwareVersion", "16.1.0.0"}}));

  // A drop without close frame: reopened a second later, used without a new BootNotification.
  cs.drop();
  ASSERT_TRUE(cs.wait_for_record([](const auto& r) { return events_of(r, "open").size() == 2; }));
  ASSERT_TRUE(registered_in(*this));
  const std::vector<Event> reopened = events_of(cs.record(), "open");
  EXPECT_GT(reopened[1].t - events_of(cs.record(), "close")[0].t, 0.8);
  EXPECT_EQ(calls_of(cs.record(), "BootNotification").size(), 1u);
}

TEST_F(LinkTest, PendingIsAskedAgainAfterItsInterval) {
  ScriptedCentralSystem cs(boot_answer("Pending", 1));
  set_keys(cs.url(""), "CP_1");
  build();
  start_link();
  ASSERT_TRUE(cs.wait_for_record(
      [](const auto& r) { return calls_of(r, "BootNotification").size() >= 2; }));
  EXPECT_FALSE(connection_ok());
  cs.set_script(boot_answer("Accepted", 60));
  ASSERT_TRUE(registered_in(*this));
  const std::vector<Event> boots = calls_of(cs.record(), "BootNotification");
  EXPECT_NEAR(boots[1].t - boots[0].t, 1.0, 0.5);
  EXPECT_EQ(stored("HeartbeatInterval"), "60");
}

TEST_F(LinkTest, RejectedClosesAndReopensAfterTheInterval) {
  ScriptedCentralSystem cs(boot_answer("Rejected", 2));
  set_keys(cs.url(""), "CP_1");
  build();
  start_link();
  ASSERT_TRUE(cs.wait_for_record([](const auto& r) { return !events_of(r, "close").empty(); }));
  cs.set_script(boot_answer("Accepted", 0));
  ASSERT_TRUE(registered_in(*this));
  const std::vector<Json> record = cs.record();
  const std::vector<Event> closes = events_of(record, "close");
  const std::vector<Event> opens = events_of(record, "open");
  const std::vector<Event> boots = calls_of(record, "BootNotification");
  EXPECT_EQ(closes[0].line["by"], "client");
  EXPECT_LT(closes[0].t - boots[0].t, 0.5);  // closed at once
  ASSERT_EQ(opens.size(), 2u);
  // Seen closed within the watch's second, then the interval.
  EXPECT_GE(opens[1].t - closes[0].t, 1.9);
  EXPECT_LE(opens[1].t - closes[0].t, 3.5);
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_EQ(boots[1].conn, opens[1].conn);
  EXPECT_EQ(stored("HeartbeatInterval"), "600");  // Accepted with interval 0
}

TEST_F(LinkTest, NoAnswerWithinTheTimeoutIsFollowedAtOnceByTheNextTry) {
  ScriptedCentralSystem cs(Json{{"BootNotification", {{"unanswered", true}}}});
  set_keys(cs.url(""), "CP_1");
  build().set_response_timeout(1.5);
  start_link();
  ASSERT_TRUE(cs.wait_for_record(
      [](const auto& r) { return calls_of(r, "BootNotification").size() >= 3; }));
  const std::vector<Event> boots = calls_of(cs.record(), "BootNotification");
  EXPECT_NEAR(boots[1].t - boots[0].t, 1.5, 0.4);
  EXPECT_NEAR(boots[2].t - boots[1].t, 1.5, 0.4);
  EXPECT_FALSE(connection_ok());
}

TEST_F(LinkTest, ARequestRefusedBeforeSendingIsTriedOnceASecond) {
  ScriptedCentralSystem cs;
  set_keys(cs.url(""), "CP_1");
  build({"DC-60", "SN-1", "A vendor name over twenty characters", "2.4.1", 2});
  start_link();
  ASSERT_TRUE(cs.wait_for_record([](const auto& r) { return !events_of(r, "open").empty(); }));
  const auto failed_tries = [this] {
    int count = 0;
    for (const std::string& line : core_log.messages()) {
      count += line.starts_with("_send_boot_notification| Exception: ") ? 1 : 0;
    }
    return count;
  };
  ASSERT_TRUE(wait_until([&] { return failed_tries() >= 1; }));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return failed_tries() >= 3; }));
  const double span =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
  EXPECT_NEAR(span, 2.0, 0.6);  // two more tries, a second apart
  EXPECT_TRUE(calls_of(cs.record(), "BootNotification").empty());
}

TEST_F(LinkTest, EachFailureOfAnOpeningHasItsLine) {
  ScriptedCentralSystem cs;
  cs.refuse(404);
  // Accepts TCP and never answers.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string silent_url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  struct Case {
    std::string url, id, uri, line;
    seconds patience;
  };
  const std::string refused_url = "ws://127.0.0.1:" + std::to_string(closed_port());
  const std::vector<Case> cases = {
      {refused_url, "CP_1", refused_url + "/CP_1",
       "csms_connection_manager| OSError: connection: Connection refused", seconds(5)},
      {"", "", "/", "csms_connection_manager| InvalidURI: / isn't a valid URI", seconds(5)},
      {cs.url(""), "CP_1", cs.url("CP_1"),
       "csms_connection_manager| Invalid status code: server rejected WebSocket connection: "
       "HTTP 404",
       seconds(5)},
      {silent_url, "CP_1", silent_url + "/CP_1",
       "csms_connection_manager| Connection timeout: ", seconds(14)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    manager_log.clear();
    set_keys(c.url, c.id);
    build();
    start_link();
    EXPECT_TRUE(wait_until([&] { return manager_logged(c.line); }, c.patience));
    EXPECT_TRUE(manager_logged("csms_connection_manager| tries to connect to CSMS: " + c.uri +
                               ", connection args: "));
    stop_link();
    on_loop([this] {
      cp.reset();
      return true;
    });
  }
}

// A websocket server that completes every opening selecting the subprotocol "ocpp2.0.1",
// whatever the client offered, and counts the openings and the connections the client dropped.
class ForeignSubprotocolServer {
 public:
  ForeignSubprotocolServer() {
    boost::asio::co_spawn(_io, serve(), boost::asio::detached);
    _thread = std::thread([this] { _io.run(); });
  }
  ~ForeignSubprotocolServer() {
    _io.stop();
    _thread.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(_acceptor.local_endpoint().port());
  }
  int openings() const { return _openings.load(); }
  int dropped() const { return _dropped.load(); }

 private:
  boost::asio::awaitable<void> serve() {
    for (;;) {
      boost::asio::ip::tcp::socket socket =
          co_await _acceptor.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(_io, talk(std::move(socket)), boost::asio::detached);
    }
  }
  boost::asio::awaitable<void> talk(boost::asio::ip::tcp::socket socket) {
    namespace websocket = boost::beast::websocket;
    websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(boost::beast::http::field::sec_websocket_protocol, "ocpp2.0.1");
    }));
    try {
      co_await ws.async_accept(boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      co_return;
    }
    ++_openings;
    try {
      boost::beast::flat_buffer buffer;
      co_await ws.async_read(buffer, boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      ++_dropped;  // the client left without a word: what a failed connection does
    }
  }

  boost::asio::io_context _io;
  boost::asio::ip::tcp::acceptor _acceptor{_io, {boost::asio::ip::address_v4::loopback(), 0}};
  std::atomic<int> _openings{0};
  std::atomic<int> _dropped{0};
  std::thread _thread;
};

// The station offers "ocpp1.6" only: a server that selects another subprotocol fails the
// connection, which is logged and tried again as any failed opening.
TEST_F(LinkTest, ASubprotocolThatWasNotOfferedFailsTheConnection) {
  ForeignSubprotocolServer server;
  set_keys(server.url(), "CP_1");
  build();
  start_link();
  const std::string line =
      "csms_connection_manager| Invalid status code: invalid opening handshake: the server "
      "selected the subprotocol 'ocpp2.0.1', which was not offered";
  ASSERT_TRUE(
      wait_until([&] { return server.openings() >= 2 && server.dropped() >= 2; }, seconds(15)));
  EXPECT_TRUE(manager_logged(line));
  EXPECT_NE(cp->connection_manager->is_connected_to_websocket(), true);
  EXPECT_FALSE(connection_ok());
  stop_link();
}

TEST_F(LinkTest, SecureConnectionVerifiesTheServerAndSendsBasicAuthentication) {
  dcf::testing::TestCa test_ca;
  ScriptedCentralSystem cs(ScriptedCentralSystem::Options{
      .tls_cert = test_ca.cert(), .tls_key = test_ca.key(), .credentials = "CP_1:s3cr3t-key"});
  CentralSystemConnectionManager::set_ca_file(test_ca.ca());
  set_keys(cs.wss_url(""), "CP_1");
  put("AuthorizationKey", "s3cr3t-key");
  build();
  start_link();
  ASSERT_TRUE(registered_in(*this));
  const std::vector<Event> opened = events_of(cs.record(), "open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].line["headers"]["Authorization"],
            Json({{"scheme", "Basic"}, {"user", "CP_1"}}));
  for (const dcf::testing::LogCapture* capture :
       {&manager_log, &broker_log, &core_log, &endpoint_log}) {
    for (const std::string& line : capture->messages()) {
      EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
      EXPECT_EQ(line.find(basic_authorization("CP_1", "s3cr3t-key").substr(6)), std::string::npos)
          << line;
    }
  }
  stop_link();
  on_loop([this] {
    cp.reset();
    return true;
  });

  // A wrong key is refused by the central system; a wrong host name and an unknown CA by us.
  dcf::testing::TestCa other_ca;
  struct Case {
    std::string url, ca, key, line;
  };
  const std::string port = std::to_string(cs.port());
  const std::vector<Case> cases = {
      {"wss://127.1:" + port, test_ca.ca(), "s3cr3t-key",
       "csms_connection_manager| OSError: TLS handshake"},
      {cs.wss_url(""), other_ca.ca(), "s3cr3t-key",
       "csms_connection_manager| OSError: TLS handshake"},
      {cs.wss_url(""), test_ca.ca(), "wrong",
       "csms_connection_manager| Invalid status code: server rejected WebSocket connection: HTTP "
       "401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.ca);
    manager_log.clear();
    CentralSystemConnectionManager::set_ca_file(c.ca);
    set_keys(c.url, "CP_1");
    put("AuthorizationKey", c.key);
    build();
    start_link();
    EXPECT_TRUE(wait_until([&] { return manager_logged(c.line); }));
    stop_link();
    on_loop([this] {
      cp.reset();
      return true;
    });
  }
  EXPECT_EQ(events_of(cs.record(), "open").size(), 1u);
}

TEST_F(LinkTest, PingsAtTheIntervalOfQuietAndASilentPeerIsLeft) {
  ScriptedCentralSystem cs;
  set_keys(cs.url(""), "CP_1", "1");
  build();
  start_link();
  ASSERT_TRUE(registered_in(*this));
  ASSERT_TRUE(cs.wait_for_record([](const auto& r) { return events_of(r, "ping").size() >= 3; }));
  const std::vector<Event> pings = events_of(cs.record(), "ping");
  EXPECT_NEAR(pings[2].t - pings[1].t, 1.0, 0.4);

  // Frozen: the ping goes unanswered, the connection is given up and opened again once the
  // central system answers again.
  cs.pause();
  EXPECT_TRUE(wait_until([&] { return !connection_ok(); }, seconds(6)));
  cs.resume();
  EXPECT_TRUE(cs.wait_for_record([](const auto& r) { return events_of(r, "open").size() == 2; },
                                 std::chrono::seconds(15)));
  EXPECT_TRUE(registered_in(*this));
}

TEST_F(LinkTest, NoPingsWithIntervalZero) {
  ScriptedCentralSystem cs;
  set_keys(cs.url(""), "CP_1", "0");
  build();
  start_link();
  ASSERT_TRUE(registered_in(*this));
  EXPECT_FALSE(
      cs.wait_for_record([](const auto& r) { return !events_of(r, "ping").empty(); }, seconds(3)));
}

// At the program's stop the connection ends with the station's close frame, 1001 (going away).
// A central system that never answers the close holds it no longer than its bound: the link is
// dropped then, long before the closing handshake's own time-out of 10 s.
TEST_F(LinkTest, TheStopEndsTheConnectionGoingAwayWithinItsBound) {
  ScriptedCentralSystem cs;
  set_keys(cs.url(""), "CP_1");
  build();
  start_link();
  for (const bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "the central system frozen" : "the central system answers");
    ASSERT_TRUE(registered_in(*this));
    const std::size_t closes = events_of(cs.record(), "close").size();
    if (frozen) {
      cs.pause();
    }
    loop.run(cp->connection_manager->close_at_exit(std::chrono::milliseconds(400)), seconds(5));
    EXPECT_FALSE(on_loop([this] {
                   return cp->connection_manager->is_connected_to_websocket();
                 }).value_or(true));
    if (frozen) {
      cs.resume();
    }
    ASSERT_TRUE(
        cs.wait_for_record([&](const auto& r) { return events_of(r, "close").size() > closes; }));
    const Json close = events_of(cs.record(), "close").at(closes).line;
    EXPECT_EQ(close["by"], "client") << close.dump();
    if (!frozen) {
      EXPECT_EQ(close["code"], 1001) << close.dump();
    }  // else the frame may be read only after the link was dropped, which it then reports
  }
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

}  // namespace
}  // namespace dcf::ocpp16::testing
