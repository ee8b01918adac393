// The IoT hub simulator against a bare MQTT client that plays the device by hand.
#include "tests/fixtures/hub_simulator.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>

#include "cloudiot/hub_protocol/sas_token.hpp"
#include "cloudiot/hub_protocol/topics.hpp"
#include "tests/fixtures/bare_mqtt_client.hpp"
#include "tests/fixtures/files.hpp"

namespace dcf::testing {
namespace {

namespace hp = cloudiot::hub_protocol;
using Json = HubSimulator::Json;
using namespace std::chrono_literals;

const std::string& KEY_A = TEST_KEY_A;
const std::string& KEY_B = TEST_KEY_B;

std::int64_t now_s() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// What a device's CONNECT can be made of; each field can be spoilt by a case.
struct Credentials {
  std::string client_id;
  std::string token_device;  // the device whose resource the token names
  std::string key;           // the key that signs it
  std::int64_t expiry_offset = 3600;
  std::string api_version{hp::API_VERSION};
};

class HubSimulatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca = std::make_unique<TestCa>();
    hub = std::make_unique<HubSimulator>(std::vector<HubDevice>{{"dev-a", KEY_A}, {"dev-b", KEY_B}},
                                         *ca);
  }
  static void TearDownTestSuite() {
    hub.reset();
    ca.reset();
  }
  void SetUp() override {
    hub->control({"clear"});
    hub->control({"fault", "dev-a", "clear"});
    hub->control({"fault", "dev-b", "clear"});
  }

  static BareMqttClient::Options options(const Credentials& c, const std::string& uri = "") {
    BareMqttClient::Options o;
    o.uri = uri.empty() ? hub->uri(c.client_id) : uri;
    o.client_id = c.client_id;
    o.username = "localhost/" + c.client_id + "/?api-version=" + c.api_version;
    o.password = hp::make_sas_token(hp::token_resource("localhost", c.token_device), c.key,
                                    now_s() + c.expiry_offset);
    o.ca_file = ca->ca();
    return o;
  }
  static BareMqttClient::Options device(const std::string& id, bool auto_reconnect = false) {
    auto o = options({id, id, id == "dev-a" ? KEY_A : KEY_B});
    o.auto_reconnect = auto_reconnect;
    return o;
  }
  // A connected device, subscribed as the station's client subscribes.
  static std::unique_ptr<BareMqttClient> connected(const std::string& id,
                                                   bool auto_reconnect = false) {
    auto client = std::make_unique<BareMqttClient>(device(id, auto_reconnect));
    EXPECT_EQ(client->connect(), 0);
    EXPECT_TRUE(client->subscribe(std::string(hp::METHOD_REQUESTS)));
    EXPECT_TRUE(client->subscribe(std::string(hp::TWIN_RESPONSES)));
    return client;
  }

  static std::unique_ptr<TestCa> ca;
  static std::unique_ptr<HubSimulator> hub;
};

std::unique_ptr<TestCa> HubSimulatorTest::ca;
std::unique_ptr<HubSimulator> HubSimulatorTest::hub;

TEST_F(HubSimulatorTest, RecordsMessagesWithTheirPropertyBagDecoded) {
  struct Case {
    std::string bag;
    std::string body;
    Json message_id;
    Json properties;
    Json text;
  };
  const std::vector<Case> cases = {
      {"%24.mid=m1&temp=21.5", R"({"a": 1})", "m1", {{"temp", "21.5"}}, R"({"a": 1})"},
      {"$.mid=m2&k=a%26b%3Dc%C3%A9%20z", "x", "m2", {{"k", "a&b=c\u00e9 z"}}, "x"},
      {"", "", nullptr, Json::object(), ""},
      {"%24.mid=m3&empty=",
       std::string("\xff\x00"
                   "bin",
                   5),
       "m3",
       {{"empty", ""}},
       nullptr},
  };
  auto a = connected("dev-a");
  for (const auto& c : cases) {
    ASSERT_TRUE(a->publish("devices/dev-a/messages/events/" + c.bag, c.body)) << c.bag;
  }
  const auto got = hub->wait_messages(cases.size(), "dev-a");
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].bag);
    EXPECT_EQ(got[i]["topic"], "devices/dev-a/messages/events/" + cases[i].bag);
    EXPECT_EQ(got[i]["message_id"], cases[i].message_id);
    EXPECT_EQ(got[i]["properties"], cases[i].properties);
    EXPECT_EQ(got[i]["body"], cases[i].text);
    EXPECT_EQ(got[i]["body_base64"], hp::base64_encode(cases[i].body));
  }
}

TEST_F(HubSimulatorTest, RecordsEachConnectAsTheBrokerSawItWithoutThePassword) {
  const auto o = device("dev-a");
  BareMqttClient a(o);
  ASSERT_EQ(a.connect(), 0);
  const auto connects = hub->connects("dev-a");
  ASSERT_EQ(connects.size(), 1u);
  const Json& c = connects[0];
  EXPECT_EQ(c["client_id"], "dev-a");
  EXPECT_EQ(c["protocol_level"], 4);
  EXPECT_EQ(c["clean_session"], true);
  EXPECT_EQ(c["keep_alive"], 60);
  EXPECT_EQ(c["username"], "localhost/dev-a/?api-version=" + std::string(hp::API_VERSION));
  EXPECT_EQ(c["accepted"], true);
  const std::string signature = o.password.substr(o.password.find("sig="));
  EXPECT_EQ(hub->control({"connects"}).find(signature), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(hub->dir())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find(signature), std::string::npos) << entry.path();
    }
  }
}

TEST_F(HubSimulatorTest, AnswersReportedPropertyPatchesAndKeepsTheMergedDocument) {
  auto a = connected("dev-a");
  const std::int64_t version = hub->twin("dev-a")["version"].get<std::int64_t>();
  ASSERT_TRUE(a->publish(hp::twin_patch_topic("7"), R"({"a": 1, "b": {"c": 2}})"));
  auto answer = a->next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->topic, hp::twin_response_topic(204, "7", version + 1));
  ASSERT_TRUE(a->publish(hp::twin_patch_topic("8"), R"({"a": null, "b": {"d": "x"}})"));
  answer = a->next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->topic, hp::twin_response_topic(204, "8", version + 2));
  const Json twin = hub->twin("dev-a");
  EXPECT_EQ(twin["reported"]["b"], (Json{{"c", 2}, {"d", "x"}}));
  EXPECT_FALSE(twin["reported"].contains("a"));
  ASSERT_TRUE(a->publish(hp::twin_patch_topic("9"), "not json"));
  answer = a->next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->topic, hp::twin_response_topic(400, "9"));
  EXPECT_EQ(hub->twin("dev-a")["version"], version + 2);
}

// Answers the next direct-method request with `status` and `payload`; the request seen.
std::optional<hp::MethodRequestTopic> answer_method(BareMqttClient& device, int status,
                                                    const std::string& payload,
                                                    std::string* request_payload = nullptr) {
  const auto request = device.next();
  if (!request) {
    return std::nullopt;
  }
  auto parsed = hp::parse_method_request_topic(request->topic);
  if (!parsed) {
    ADD_FAILURE() << "not a method request: " << request->topic;
    return std::nullopt;
  }
  if (request_payload != nullptr) {
    *request_payload = request->payload;
  }
  device.publish(hp::method_response_topic(status, parsed->rid), payload);
  return parsed;
}

TEST_F(HubSimulatorTest, DirectMethodRoundTripReturnsTheDevicesStatusAndPayload) {
  auto a = connected("dev-a");
  auto result = std::async(std::launch::async, [] {
    return hub->call("dev-a", "runcommand", R"({"method": "x"})", 10);
  });
  std::string seen;
  const auto request = answer_method(*a, 201, R"({"result": true, "data": "\u00e9"})", &seen);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->name, "runcommand");
  EXPECT_EQ(seen, R"({"method": "x"})");
  const Json answer = result.get();
  EXPECT_EQ(answer["status"], 201);
  EXPECT_EQ(answer["payload"], (Json{{"result", true}, {"data", "\u00e9"}}));
}

TEST_F(HubSimulatorTest, TwoDevicesEachSeeOnlyTheirOwnRequestsAndAnswers) {
  auto a = connected("dev-a");
  auto b = connected("dev-b");
  auto to_a = std::async(std::launch::async, [] { return hub->call("dev-a", "ma", "{}", 10); });
  ASSERT_TRUE(answer_method(*a, 200, "1"));
  EXPECT_EQ(to_a.get()["payload"], 1);
  ASSERT_TRUE(b->publish(hp::twin_patch_topic("b1"), R"({"who": "b"})"));
  // Each device's next message is its own: b never took a's request, a never takes b's answer.
  // The call to b starts once b has its patch answer: the two would otherwise race to b.
  const auto b_first = b->next();
  ASSERT_TRUE(b_first);
  EXPECT_TRUE(hp::parse_twin_response_topic(b_first->topic)) << b_first->topic;
  auto to_b = std::async(std::launch::async, [] { return hub->call("dev-b", "mb", "{}", 10); });
  ASSERT_TRUE(answer_method(*b, 200, "2"));
  EXPECT_EQ(to_b.get()["payload"], 2);
  ASSERT_TRUE(a->publish(hp::twin_patch_topic("a1"), R"({"who": "a"})"));
  const auto a_next = a->next();
  ASSERT_TRUE(a_next);
  EXPECT_EQ(hp::parse_twin_response_topic(a_next->topic)->rid, "a1");
  EXPECT_EQ(hub->twin("dev-a")["reported"]["who"], "a");
  EXPECT_EQ(hub->twin("dev-b")["reported"]["who"], "b");
}

TEST_F(HubSimulatorTest, RefusesWhatTheHubRefuses) {
  TestCa other_ca;
  struct Case {
    const char* name;
    Credentials credentials;
    std::string uri;     // empty: the device's own
    std::string ca;      // empty: the test CA
    const char* reason;  // in the CONNECT record; nullptr when TLS fails before it
  };
  const std::string port = std::to_string(hub->port("dev-a"));
  const std::vector<Case> cases = {
      {"another CA", {"dev-a", "dev-a", KEY_A}, "", other_ca.ca(), nullptr},
      {"wrong host name",
       {"dev-a", "dev-a", KEY_A},
       "wss://127.0.0.2:" + port + "/$iothub/websocket",
       "",
       nullptr},
      {"token for another device", {"dev-a", "dev-b", KEY_B}, "", "", "token for another resource"},
      {"expired token", {"dev-a", "dev-a", KEY_A, -5}, "", "", "token expired"},
      {"wrong key", {"dev-a", "dev-a", KEY_B}, "", "", "wrong signature"},
      {"another api version",
       {"dev-a", "dev-a", KEY_A, 3600, "2016-11-14"},
       "",
       "",
       "wrong user name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub->control({"clear"});
    auto o = options(c.credentials, c.uri);
    if (!c.ca.empty()) {
      o.ca_file = c.ca;
    }
    BareMqttClient client(o);
    const int code = client.connect(5s);
    EXPECT_NE(code, 0);
    const auto connects = hub->connects("dev-a");
    if (c.reason == nullptr) {
      EXPECT_TRUE(connects.empty());
    } else {
      EXPECT_EQ(code, 5);  // not authorised
      ASSERT_EQ(connects.size(), 1u);
      EXPECT_EQ(connects[0]["accepted"], false);
      EXPECT_EQ(connects[0]["reason"], c.reason);
    }
  }
}

TEST_F(HubSimulatorTest, RefusesAPublishUnderAnotherDevicesId) {
  auto a = connected("dev-a");
  a->publish("devices/dev-b/messages/events/%24.mid=stolen", "x");
  ASSERT_TRUE(a->publish("devices/dev-a/messages/events/%24.mid=own", "y"));
  const auto got = hub->wait_messages(1, "dev-a");
  EXPECT_EQ(hub->messages().size(), 1u);
  EXPECT_EQ(got.at(0)["message_id"], "own");
}

TEST_F(HubSimulatorTest, TwinRefusedThreeTimesWith503AndThenAccepted) {
  auto a = connected("dev-a");
  hub->control({"fault", "dev-a", "twin-refuse", "3", "503"});
  for (const int expected : {503, 503, 503, 204}) {
    ASSERT_TRUE(a->publish(hp::twin_patch_topic("r"), R"({"n": 1})"));
    const auto answer = a->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(hp::parse_twin_response_topic(answer->topic)->status, expected);
  }
}

TEST_F(HubSimulatorTest, SilentTwinAndHeldBrokerAnswerNothingUntilReleased) {
  auto a = connected("dev-a");
  hub->control({"fault", "dev-a", "twin-silent", "1"});
  ASSERT_TRUE(a->publish(hp::twin_patch_topic("s1"), "{}"));
  ASSERT_TRUE(a->publish(hp::twin_patch_topic("s2"), "{}"));
  const auto answer = a->next();  // the first patch had no answer
  ASSERT_TRUE(answer);
  EXPECT_EQ(hp::parse_twin_response_topic(answer->topic)->rid, "s2");

  hub->control({"fault", "dev-a", "hold", "on"});
  EXPECT_FALSE(a->publish("devices/dev-a/messages/events/%24.mid=held", "", 1, 500ms));
  hub->control({"fault", "dev-a", "hold", "off"});
  EXPECT_EQ(hub->wait_messages(1, "dev-a").at(0)["message_id"], "held");
}

TEST_F(HubSimulatorTest, ADroppedConnectionAndARestartedBrokerComeBack) {
  auto a = connected("dev-a", true);
  hub->control({"fault", "dev-a", "drop"});
  ASSERT_TRUE(a->wait_connections(2));
  ASSERT_TRUE(a->publish("devices/dev-a/messages/events/%24.mid=after-drop", ""));
  hub->control({"broker", "dev-a", "restart"});
  ASSERT_TRUE(a->wait_connections(3));
  ASSERT_TRUE(a->publish("devices/dev-a/messages/events/%24.mid=after-restart", ""));
  const auto got = hub->wait_messages(2, "dev-a");
  EXPECT_EQ(got.at(0)["message_id"], "after-drop");
  EXPECT_EQ(got.at(1)["message_id"], "after-restart");
  EXPECT_EQ(hub->connects("dev-a").size(), 3u);
}

TEST_F(HubSimulatorTest, RefusedConnectionsUntilSwitchedOff) {
  auto a = connected("dev-a", true);
  hub->control({"fault", "dev-a", "refuse", "on"});
  hub->control({"fault", "dev-a", "drop"});
  ASSERT_TRUE(wait_until(
      [&] {
        const auto c = hub->connects("dev-a");
        return c.size() >= 2 && c.back()["reason"] == "connections refused";
      },
      15s));
  hub->control({"fault", "dev-a", "refuse", "off"});
  EXPECT_TRUE(a->wait_connections(2));
}

// Every process whose command line names `folder`.
std::vector<pid_t> processes_naming(const std::string& folder) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    if (read_file(entry.path() / "cmdline").find(folder) != std::string::npos) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

TEST(HubSimulatorFixture, LeavesNoProcessOrSocket) {
  TestCa ca;
  std::string dir;
  {
    HubSimulator hub({{"dev-a", KEY_A}}, ca);
    dir = hub.dir();
    EXPECT_EQ(processes_naming(dir).size(), 2u);  // the program and its broker
    EXPECT_TRUE(std::filesystem::exists(dir + "/hub.sock"));
  }
  EXPECT_TRUE(processes_naming(dir).empty());
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace dcf::testing
