// The IoT hub device client against the hub simulator.
#include "cloudiot/device_client/iothub_device_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cloudiot/hub_protocol/sas_token.hpp"
#include "tests/fixtures/bare_mqtt_client.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/hub_simulator.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/loop_thread.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dcf::cloudiot::device_client {
namespace {

namespace hp = cloudiot::hub_protocol;
namespace asio = boost::asio;
using testing::HubSimulator;
using Json = HubSimulator::Json;
using namespace std::chrono_literals;

const std::string& KEY_A = testing::TEST_KEY_A;
const std::string& KEY_B = testing::TEST_KEY_B;

std::int64_t now_s() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buf[256];
  while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) {
    out += buf;
  }
  if (pipe != nullptr) {
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

TEST(SasToken, EqualsTheOneOpensslSigns) {
  const std::string quoted = "myhub.azure-devices.net%2Fdevices%2Fdev-0";
  const std::string signature = shell("printf '%s\\n%s' '" + quoted +
                                      "' 1700000000 | openssl dgst -sha256 -mac HMAC -macopt "
                                      "hexkey:$(printf '%s' '" +
                                      KEY_A +
                                      "' | base64 -d | od -An -v -tx1 | tr -d ' \\n') -binary | "
                                      "base64 | sed -e 's/+/%2B/g' -e 's|/|%2F|g' -e 's/=/%3D/g'");
  ASSERT_FALSE(signature.empty());
  EXPECT_EQ(hp::make_sas_token("myhub.azure-devices.net/devices/dev-0", KEY_A, 1700000000),
            "SharedAccessSignature sr=" + quoted + "&sig=" + signature + "&se=1700000000");
  EXPECT_THROW(hp::make_sas_token("h/devices/d", "not base64!", 1), ValueError);
}

// The world of the client's tests: the simulator with two devices, found through its endpoint
// file in the emulator environment, and a loop on a thread of its own.
class DeviceClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca = std::make_unique<testing::TestCa>();
    hub = std::make_unique<HubSimulator>(
        std::vector<testing::HubDevice>{{"dev-a", KEY_A}, {"dev-b", KEY_B}}, *ca);
    ::setenv("environment", "emulator", 1);
    ::setenv("DCF_SIM_HUB_DIR", hub->dir().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("environment");
    ::unsetenv("DCF_SIM_HUB_DIR");
    hub.reset();
    ca.reset();
  }
  void SetUp() override {
    ::setenv("DCF_SIM_HUB_DIR", hub->dir().c_str(), 1);
    hub->control({"clear"});
    hub->control({"fault", "dev-a", "clear"});
  }
  // A failed test shows what the client logged, which says which of its paths it took.
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : log.messages()) {
        std::cout << "client log: " << line << '\n';
      }
    }
  }

  static std::string connection_string(const std::string& device = "dev-a",
                                       const std::string& key = KEY_A) {
    return "HostName=localhost;DeviceId=" + device + ";SharedAccessKey=" + key;
  }
  std::unique_ptr<IoTHubDeviceClient> client(ClientOptions options = {},
                                             ClientDeadlines deadlines = {},
                                             const std::string& cs = connection_string()) {
    return IoTHubDeviceClient::create_from_connection_string(cs, options, deadlines);
  }
  void connect(IoTHubDeviceClient& c) { loop.run(c.connect()); }

  // The client's log, and a check that no line carries the key or a token.
  void expect_no_secret_logged() const {
    for (const auto& line : log.messages()) {
      EXPECT_EQ(line.find(KEY_A), std::string::npos) << line;
      EXPECT_EQ(line.find("sig="), std::string::npos) << line;
    }
  }

  static std::unique_ptr<testing::TestCa> ca;
  static std::unique_ptr<HubSimulator> hub;
  testing::LogCapture log{"IoTHubDeviceClient"};
  testing::LoopThread loop;
};

std::unique_ptr<testing::TestCa> DeviceClientTest::ca;
std::unique_ptr<HubSimulator> DeviceClientTest::hub;

TEST_F(DeviceClientTest, TheSimulatorAdmitsTheTokenAndRefusesItOnceExpired) {
  const auto options = [&](std::int64_t expiry) {
    testing::BareMqttClient::Options o;
    o.uri = hub->uri("dev-a");
    o.client_id = "dev-a";
    o.username = hp::device_user_name("localhost", "dev-a");
    o.password = hp::make_sas_token(hp::token_resource("localhost", "dev-a"), KEY_A, expiry);
    o.ca_file = ca->ca();
    return o;
  };
  {
    testing::BareMqttClient fresh(options(now_s() + 60));
    EXPECT_EQ(fresh.connect(), 0);
  }
  const std::int64_t expiry = now_s() + 1;
  ASSERT_TRUE(testing::wait_until([&] { return now_s() > expiry; }, 5s));
  testing::BareMqttClient expired(options(expiry));
  EXPECT_EQ(expired.connect(), 5);
  EXPECT_EQ(hub->connects("dev-a").back()["reason"], "token expired");
}

TEST_F(DeviceClientTest, ConnectsAsTheHubExpectsAndDisconnects) {
  auto c = client();
  EXPECT_FALSE(c->connected());
  connect(*c);
  EXPECT_TRUE(c->connected());
  const auto connects = hub->connects("dev-a");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["client_id"], "dev-a");
  EXPECT_EQ(connects[0]["protocol_level"], 4);
  EXPECT_EQ(connects[0]["clean_session"], true);
  EXPECT_EQ(connects[0]["keep_alive"], 60);
  EXPECT_EQ(connects[0]["username"], "localhost/dev-a/?api-version=2021-04-12");
  EXPECT_EQ(connects[0]["accepted"], true);
  EXPECT_GE(connects[0]["token_expiry"].get<std::int64_t>(), now_s() + 90000 - 60);
  loop.run(c->disconnect());
  EXPECT_FALSE(c->connected());
  expect_no_secret_logged();
}

TEST_F(DeviceClientTest, AClientWithoutSettingsFailsAtOnceWithoutTraffic) {
  for (const std::string& cs :
       std::vector<std::string>{"HostName=;DeviceId=dev-a;SharedAccessKey=" + KEY_A,
                                "HostName=localhost;DeviceId=;SharedAccessKey=" + KEY_A,
                                "HostName=localhost;DeviceId=dev-a;SharedAccessKey="}) {
    SCOPED_TRACE(cs);
    auto c = client({}, {}, cs);
    try {
      connect(*c);
      ADD_FAILURE() << "connected";
    } catch (const ConnectTimeoutError&) {
      ADD_FAILURE() << "a time-out";
    } catch (const ConnectionError& e) {
      EXPECT_NE(std::string(e.what()).find("not configured"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(hub->connects().empty());
}

TEST_F(DeviceClientTest, AConnectionStringThatCannotBeReadIsRefusedWithoutItsKey) {
  const std::string key = "U0VDUkVUS0VZU0VDUkVUS0VZ";
  for (const std::string& cs : std::vector<std::string>{
           "HostName=h;DeviceId=d", "garbage",
           "HostName=h;DeviceId=d;SharedAccessKey=" + key + ";X=y",
           "HostName=h;DeviceId=d;" + key + ";SharedAccessKey=" + key,
           "HostName=h;DeviceId=d;SharedAccessKey=" + key + ";SharedAccessKey=" + key}) {
    SCOPED_TRACE(cs);
    try {
      client({}, {}, cs);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
}

// An endpoint file of the test's own making for dev-a.
struct Endpoint {
  Endpoint(const std::string& host, int port, const std::string& ca_file) : dir("dcf-endpoint") {
    dir.write("endpoints.json", R"({"dev-a": {"host": ")" + host + R"(", "port": )" +
                                    std::to_string(port) + R"(, "ca_file": ")" + ca_file +
                                    R"("}})");
    ::setenv("DCF_SIM_HUB_DIR", dir.path().c_str(), 1);
  }
  testing::TempDir dir;
};

TEST_F(DeviceClientTest, AnotherCaOrAWrongHostNameFails) {
  testing::TestCa other;
  const int port = hub->port("dev-a");
  for (const auto& [host, ca_file] :
       {std::pair{std::string("localhost"), other.ca()}, {"127.0.0.2", ca->ca()}}) {
    SCOPED_TRACE(host);
    Endpoint endpoint(host, port, ca_file);
    auto c = client({}, {5s, 5s});
    EXPECT_THROW(
        {
          try {
            connect(*c);
          } catch (const ConnectTimeoutError&) {
            ADD_FAILURE() << "a time-out";
          }
        },
        ConnectionError);
  }
  EXPECT_TRUE(hub->connects().empty());
}

// A loopback port that listens and never accepts or answers.
class SilentPort {
 public:
  SilentPort() : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(_fd, 8) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no loopback port");
    }
    _port = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(_fd); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int fd() const { return _fd; }
  int port() const { return _port; }

 private:
  int _fd;
  int _port = 0;
};

// A loopback port that takes each connection and closes it at once, counting them.
class DroppingPort {
 public:
  DroppingPort()
      : _thread([this] {
          while (!_stop) {
            pollfd p{_listener.fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
              const int peer = ::accept4(_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
              if (peer >= 0) {
                ::close(peer);
                ++_accepted;
              }
            }
          }
        }) {}
  ~DroppingPort() {
    _stop = true;
    _thread.join();
  }
  int port() const { return _listener.port(); }
  int accepted() const { return _accepted; }

 private:
  SilentPort _listener;
  std::atomic<bool> _stop{false};
  std::atomic<int> _accepted{0};
  std::thread _thread;
};

// A port of the loopback that nothing listens on: connections are refused.
int refusing_port() {
  return SilentPort().port();
}

TEST_F(DeviceClientTest, ASilentPortGivesTheTimeOutKind) {
  SilentPort silent;
  Endpoint endpoint("127.0.0.1", silent.port(), ca->ca());
  auto c = client({}, {1s, 1s});
  EXPECT_THROW(connect(*c), ConnectTimeoutError);
  EXPECT_FALSE(c->connected());
}

// A hub that cannot be resolved, refuses, drops the connection or does not answer: each connect
// fails on its own with a connection error, the library does not go on trying behind the
// caller's back (its own retries once reported again a call whose outcome the loop had taken,
// and the station died of it), and once the hub is there the same client reaches it.
TEST_F(DeviceClientTest, AHubOutOfReachFailsEachConnectAndIsReachedOnceThere) {
  ClientOptions options;
  options.connection_retry_interval = 1;
  auto c = client(options, {3s, 3s});
  DroppingPort dropping;
  const std::vector<std::pair<std::string, int>> out_of_reach = {
      {"dcf-hub-unresolvable.invalid", hub->port("dev-a")},
      {"127.0.0.1", refusing_port()},
      {"127.0.0.1", dropping.port()},
  };
  for (const auto& [host, port] : out_of_reach) {
    SCOPED_TRACE(host + ":" + std::to_string(port));
    Endpoint endpoint(host, port, ca->ca());
    // A name that does not resolve is told as such; a hub that refuses or drops is not.
    const bool unresolvable = host.ends_with(".invalid");
    try {
      connect(*c);
      ADD_FAILURE() << "connected";
    } catch (const HubNameNotResolved& e) {
      EXPECT_TRUE(unresolvable) << e.what();
      EXPECT_TRUE(std::string(e.what()).starts_with(
          "IoT hub: the name 'dcf-hub-unresolvable.invalid' could not be resolved ("))
          << e.what();
    } catch (const ConnectionError& e) {
      EXPECT_FALSE(unresolvable) << e.what();
    }
    EXPECT_FALSE(c->connected());
  }
  EXPECT_EQ(dropping.accepted(), 1);
  {
    SilentPort silent;
    Endpoint endpoint("127.0.0.1", silent.port(), ca->ca());
    EXPECT_THROW(connect(*c), ConnectTimeoutError);
  }
  // Three of the library's retry intervals pass without an attempt of its own.
  EXPECT_FALSE(testing::wait_until([&] { return dropping.accepted() > 1; }, 3s));
  EXPECT_TRUE(hub->connects().empty());
  // The hub is there.
  ::setenv("DCF_SIM_HUB_DIR", hub->dir().c_str(), 1);
  connect(*c);
  EXPECT_TRUE(c->connected());
  loop.run(c->send_message(Message("at last")));
  EXPECT_EQ(hub->wait_messages(1, "dev-a").at(0)["body"], "at last");
  EXPECT_EQ(hub->connects("dev-a").size(), 1u);
  loop.run(c->disconnect());
  expect_no_secret_logged();
}

TEST_F(DeviceClientTest, MessagesArriveByteForByteWithIdAndProperties) {
  using Properties = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string body;
    std::string id;
    Properties properties;
  };
  const std::vector<Case> cases = {
      {R"({"method": "startcharge", "rfidName": "Jos\u00e9"})", "7a9f",
       Properties{{"environment", "prod"}}},
      {std::string("\x00\xff\xc3\xa9 bytes", 9), "m&=2", Properties{{"environment", ""}}},
      {"", "", Properties{{"a&b", "c=d"}, {"\xc3\xa9t\xc3\xa9", "\xe2\x82\xac"}}},
  };
  auto c = client();
  connect(*c);
  for (const auto& k : cases) {
    Message m(k.body);
    m.message_id = k.id;
    m.custom_properties = k.properties;
    loop.run(c->send_message(m));
  }
  const auto got = hub->wait_messages(cases.size(), "dev-a");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i]["body_base64"], hp::base64_encode(cases[i].body));
    EXPECT_EQ(got[i]["message_id"], cases[i].id.empty() ? Json(nullptr) : Json(cases[i].id));
    Json properties = Json::object();
    for (const auto& [name, value] : cases[i].properties) {
      properties[name] = value;
    }
    EXPECT_EQ(got[i]["properties"], properties);
  }
}

TEST_F(DeviceClientTest, AHeldBackAcknowledgementRaisesAtTheDeadline) {
  auto c = client({}, {5s, 1s});
  connect(*c);
  hub->control({"fault", "dev-a", "hold", "on"});
  EXPECT_THROW(loop.run(c->send_message(Message("x"))), TimeoutError);
  hub->control({"fault", "dev-a", "hold", "off"});
}

TEST_F(DeviceClientTest, ABrokerStoppedMidSendRaises) {
  auto c = client({}, {5s, 30s});
  connect(*c);
  hub->control({"fault", "dev-a", "hold", "on"});
  auto sending = loop.start(c->send_message(Message("x")));
  hub->control({"broker", "dev-a", "stop"});
  ASSERT_EQ(sending.wait_for(20s), std::future_status::ready);
  EXPECT_THROW(sending.get(), ConnectionError);
  EXPECT_FALSE(c->connected());
  hub->control({"broker", "dev-a", "start"});
}

TEST_F(DeviceClientTest, ReportedPropertiesCompleteOn204AndRaiseOnRefusalOrSilence) {
  auto c = client({}, {5s, 1s});
  connect(*c);
  loop.run(c->patch_twin_reported_properties({{"version", "1.0.0"}, {"max_power", "40000"}}));
  EXPECT_EQ(hub->twin("dev-a")["reported"]["version"], "1.0.0");

  hub->control({"fault", "dev-a", "twin-refuse", "1", "400"});
  try {
    loop.run(c->patch_twin_reported_properties({{"a", "1"}}));
    ADD_FAILURE() << "accepted";
  } catch (const TwinPatchError& e) {
    EXPECT_EQ(e.status(), 400);
  }
  hub->control({"fault", "dev-a", "twin-silent", "1"});
  EXPECT_THROW(loop.run(c->patch_twin_reported_properties({{"a", "2"}})), TimeoutError);
  // The client goes on: the next patch is answered again.
  loop.run(c->patch_twin_reported_properties({{"a", "3"}}));
  EXPECT_EQ(hub->twin("dev-a")["reported"]["a"], "3");
}

// A method handler that answers with its own status and records what it got.
struct Answering {
  Answering(IoTHubDeviceClient& client, int status) : client(client), status(status) {}
  IoTHubDeviceClient::MethodHandler handler() {
    return [this](MethodRequest r) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mutex);
        requests.push_back(r);
      }
      Json payload = Json::object();
      payload["seen"] = r.name;
      MethodResponse response = MethodResponse::create_from_method_request(r, status, payload);
      co_await client.send_method_response(std::move(response));
    };
  }
  std::vector<MethodRequest> seen() {
    std::lock_guard lock(mutex);
    return requests;
  }
  IoTHubDeviceClient& client;
  int status;
  std::mutex mutex;
  std::vector<MethodRequest> requests;
};

TEST_F(DeviceClientTest, DirectMethodsReachTheHandlerAndItsAnswerTheHub) {
  auto c = client();
  Answering first(*c, 200);
  c->set_on_method_request_received(first.handler());
  connect(*c);
  const Json answer = hub->call("dev-a", "runcommand", R"({"method": "get_charge_status"})", 10);
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["payload"], (Json{{"seen", "runcommand"}}));
  ASSERT_EQ(first.seen().size(), 1u);
  EXPECT_EQ(first.seen()[0].payload, (Json{{"method", "get_charge_status"}}));
  EXPECT_FALSE(first.seen()[0].request_id.empty());

  // Replaced between two connects: the new handler answers.
  loop.run(c->disconnect());
  Answering second(*c, 404);
  c->set_on_method_request_received(second.handler());
  connect(*c);
  EXPECT_EQ(hub->call("dev-a", "other", "{}", 10)["status"], 404);
  EXPECT_EQ(first.seen().size(), 1u);
  EXPECT_EQ(second.seen().size(), 1u);
}

TEST_F(DeviceClientTest, GarbageFromTheHubIsDroppedAndTheClientLivesOn) {
  auto c = client();
  Answering answering(*c, 200);
  c->set_on_method_request_received(answering.handler());
  connect(*c);
  hub->control({"send", "dev-a", "$iothub/methods/POST/norid", "{}"});
  hub->control({"send", "dev-a", "$iothub/twin/res/abc/?$rid=1", ""});
  hub->control({"send", "dev-a", "$iothub/twin/res/204/?$rid=999", ""});
  hub->control({"send", "dev-a", "$iothub/methods/POST/raw/?$rid=r1", "not json"});
  ASSERT_TRUE(testing::wait_until([&] { return answering.seen().size() == 1; }));
  EXPECT_EQ(answering.seen()[0].name, "raw");
  EXPECT_FALSE(answering.seen()[0].payload_is_json);
  EXPECT_EQ(answering.seen()[0].payload, "not json");
  EXPECT_EQ(hub->call("dev-a", "after", "{}", 10)["status"], 200);
  EXPECT_TRUE(log.contains(log::WARNING, "Unexpected message dropped: $iothub/methods/POST/norid"));
  EXPECT_TRUE(
      log.contains(log::WARNING, "Unexpected message dropped: $iothub/twin/res/abc/?$rid=1"));
  EXPECT_TRUE(log.contains(log::WARNING,
                           "Twin answer to no request dropped: $iothub/twin/res/204/?$rid=999"));
}

TEST_F(DeviceClientTest, AfterABrokerRestartTheClientIsBackWithItsSubscriptionsAndAFreshToken) {
  auto c = client();
  Answering answering(*c, 200);
  c->set_on_method_request_received(answering.handler());
  connect(*c);
  const std::int64_t first_expiry = hub->connects("dev-a").at(0)["token_expiry"];
  ASSERT_TRUE(testing::wait_until([&] { return now_s() + 90000 > first_expiry; }, 5s));
  hub->control({"broker", "dev-a", "restart"});
  ASSERT_TRUE(testing::wait_until([&] { return !c->connected(); }));
  // Back by itself within the retry interval (15 s) and a margin.
  ASSERT_TRUE(testing::wait_until([&] { return c->connected(); }, 30s));
  const auto connects = hub->connects("dev-a");
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[1]["accepted"], true);
  EXPECT_GT(connects[1]["token_expiry"].get<std::int64_t>(), first_expiry);
  EXPECT_EQ(hub->call("dev-a", "again", "{}", 10)["status"], 200);
  expect_no_secret_logged();
}

// The caller's own attempts while the broker is away fail, and leave the client's making the lost
// connection again by itself alone: back within the retry interval once the broker is.
TEST_F(DeviceClientTest, ALostConnectionComesBackThoughConnectsFailedMeanwhile) {
  ClientOptions options;
  options.connection_retry_interval = 1;
  auto c = client(options, {3s, 3s});
  connect(*c);
  hub->control({"broker", "dev-a", "stop"});
  ASSERT_TRUE(testing::wait_until([&] { return !c->connected(); }));
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(connect(*c), ConnectionError);
  }
  hub->control({"broker", "dev-a", "start"});
  ASSERT_TRUE(testing::wait_until([&] { return c->connected(); }, 30s));
  loop.run(c->send_message(Message("back")));
  EXPECT_EQ(hub->wait_messages(1, "dev-a").at(0)["body"], "back");
  loop.run(c->disconnect());
}

TEST_F(DeviceClientTest, TheConnectionIsRenewedBeforeItsTokenRunsOut) {
  ClientOptions options;
  // A token's expiry is counted in whole seconds, up to one before the connect plus its life; the
  // renewal comes when nine tenths of that life have passed. A life of 30 s keeps the renewal two
  // seconds ahead of the hub's closing at the expiry, however slow a busy machine makes the
  // renewal's own connect.
  options.sastoken_ttl = 30;
  auto c = client(options);
  connect(*c);
  const std::int64_t first_expiry = hub->connects("dev-a").at(0)["token_expiry"];
  // The hub closes a connection at its token's expiry; a renewed one outlives it.
  ASSERT_TRUE(testing::wait_until([&] { return now_s() > first_expiry + 1; }, 40s));
  ASSERT_TRUE(testing::wait_until([&] { return c->connected(); }));
  loop.run(c->send_message(Message("after the first token")));
  EXPECT_EQ(hub->wait_messages(1, "dev-a").at(0)["body"], "after the first token");
  const auto connects = hub->connects("dev-a");
  ASSERT_GE(connects.size(), 2u);
  for (const auto& connect : connects) {
    EXPECT_EQ(connect["accepted"], true);
  }
  EXPECT_TRUE(log.contains(log::INFO, "Renewing the IoT hub connection before its token expires"));
  loop.run(c->disconnect());
}

}  // namespace
}  // namespace dcf::cloudiot::device_client
