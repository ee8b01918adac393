// The direct-method dispatch through the hub simulator: answers, refusals, masking and the worker.
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "config/schema/validation_error.hpp"
#include "tests/cloudiot/link/link_world.hpp"
#include "tests/fixtures/files.hpp"
#include "toolbox/event.hpp"

namespace dcf::cloudiot::testing {
namespace {

using namespace std::chrono_literals;
using Json = toolbox::Json;

const Json UNKNOWN = Json::parse(R"({"result": false, "data": "unknown method"})");

// Answers with what it received; remembers every call.
struct Recorder : DirectMethod {
  Recorder() : DirectMethod("Recorder") {}
  Json _execute(const Json& payload, int connector_id) override {
    std::lock_guard guard(mutex);
    calls.push_back({payload, connector_id});
    Json answer = Json::object();
    answer["status"] = 200;
    answer["payload"] = {{"payload", payload}, {"connector_id", connector_id}};
    return answer;
  }
  std::vector<std::pair<Json, int>> taken() {
    std::lock_guard guard(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::pair<Json, int>> calls;
};

// Answers with a record of its own: the given one.
struct Fixed : DirectMethod {
  explicit Fixed(Json record) : DirectMethod("Fixed"), record(std::move(record)) {}
  Json _execute(const Json&, int) override { return record; }
  Json record;
};

// Waits until released or until the link stops.
struct Slow : DirectMethod {
  Slow() : DirectMethod("Slow") {}
  Json _execute(const Json&, int) override {
    ++started;
    while (!release.is_set() && !_stopping().is_set()) {
      release.wait(std::chrono::milliseconds(50));
    }
    ++ended;
    return {{"status", 200}};
  }
  toolbox::Event release;
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
};

// The same, on a worker of its own (an update's download and installation).
struct Apart : Slow {
  bool runs_apart() const override { return true; }
};

class DispatchTest : public LinkTest {
 protected:
  static void SetUpTestSuite() {
    LinkWorld::get();
    CloudIoTHandler::add_direct_method("record", recorder());
    CloudIoTHandler::add_direct_method("bare", std::make_shared<Fixed>(Json{{"status", 201}}));
    CloudIoTHandler::add_direct_method("nostatus", std::make_shared<Fixed>(Json{{"payload", 1}}));
    CloudIoTHandler::add_direct_method("slow", slow());
    CloudIoTHandler::add_direct_method("apart", apart());
  }
  static std::shared_ptr<Apart> apart() {
    static auto made = std::make_shared<Apart>();
    return made;
  }
  static std::shared_ptr<Recorder> recorder() {
    static auto made = std::make_shared<Recorder>();
    return made;
  }
  static std::shared_ptr<Slow> slow() {
    static auto made = std::make_shared<Slow>();
    return made;
  }
  void SetUp() override { connect_all(); }

  // The answer of a call, or "none" when none came within a second.
  Json call(const std::string& device, const std::string& method, const std::string& payload) {
    try {
      return hub.call(device, method, payload, 1);
    } catch (const std::exception&) {
      return "none";
    }
  }
  bool logged(int level, const std::string& start) const {
    const auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
      return line.level == level && line.message.rfind(start, 0) == 0;
    });
  }
};

TEST_F(DispatchTest, AnswersEveryRequestAsItsRowSays) {
  struct Row {
    const char* name;
    std::string device;
    const char* method;
    std::string payload;
    Json answer;       // {"status", "payload"}, or "none"
    const char* line;  // an error line of the link that starts so; "" for none
  };
  const auto answer = [](int status, Json payload) {
    return Json{{"status", status}, {"payload", std::move(payload)}};
  };
  const auto refused = [](const std::string& why) {
    return Json{{"result", false}, {"data", "payload refused: " + why}};
  };
  const auto deep_nesting = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  const std::size_t calls_before = recorder()->taken().size();
  const std::vector<Row> rows = {
      {"name differing in case", DEVICES[0], "RunCommand", R"({"method": "record"})",
       answer(400, UNKNOWN), "Executed unknown method: RunCommand"},
      {"another method", DEVICES[0], "reboot", R"({"method": "record"})", answer(400, UNKNOWN),
       "Executed unknown method: reboot"},
      {"no method member", DEVICES[0], "runcommand", R"({"a": 1})", answer(400, UNKNOWN),
       "Executed unknown method: None"},
      {"null method member", DEVICES[0], "runcommand", R"({"method": null})", answer(400, UNKNOWN),
       "Executed unknown method: None"},
      {"unregistered name", DEVICES[1], "runcommand", R"({"method": "nothere"})",
       answer(400, UNKNOWN), "Executed unknown method: nothere"},
      {"registered on connector 0", DEVICES[0], "runcommand",
       R"({"a": [1, "x"], "method": "record", "b": {"c": null}})",
       answer(200, Json::parse(R"({"payload": {"a": [1, "x"], "b": {"c": null}},
                                   "connector_id": 0})")),
       ""},
      {"registered on connector 1", DEVICES[1], "runcommand", R"({"method": "record"})",
       answer(200, Json::parse(R"({"payload": {}, "connector_id": 1})")), ""},
      {"record without payload", DEVICES[0], "runcommand", R"({"method": "bare"})",
       answer(201, nullptr), ""},
      {"record without status", DEVICES[0], "runcommand", R"({"method": "nostatus"})", "none",
       "Error handling direct method "},
      {"payload a list", DEVICES[0], "runcommand", R"(["method", "record"])", "none",
       "Error handling direct method "},
      {"payload a text", DEVICES[1], "runcommand", R"("record")", "none",
       "Error handling direct method "},
      {"payload null", DEVICES[0], "runcommand", "null", "none", "Error handling direct method "},
      // JSON beyond what the reader takes: answered with the reason.
      {"integer beyond 2^64-1", DEVICES[0], "runcommand",
       R"({"method": "record", "n": 18446744073709551616})",
       answer(400, refused("Number out of range: line 1 column 27 (char 26)")),
       "Direct method runcommand payload refused: Number out of range"},
      {"nested deeper than 512", DEVICES[1], "runcommand", deep_nesting(513),
       answer(400, refused("Nesting too deep: line 1 column 513 (char 512)")),
       "Direct method runcommand payload refused: Nesting too deep"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    EXPECT_EQ(call(row.device, row.method, row.payload), row.answer);
    if (*row.line != '\0') {
      EXPECT_TRUE(logged(log::ERROR, row.line));
    } else {
      EXPECT_FALSE(logged(log::ERROR, ""));
    }
  }
  // One handler object served both connectors, each call with its own id.
  const auto calls = recorder()->taken();
  ASSERT_EQ(calls.size(), calls_before + 2);
  EXPECT_EQ(calls[calls_before].second, 0);
  EXPECT_EQ(calls[calls_before + 1].second, 1);
  // The worker and the clients go on after the requests that got nothing.
  EXPECT_EQ(call(DEVICES[1], "runcommand", R"({"method": "bare"})")["status"], 201);
}

TEST_F(DispatchTest, SecretsReachTheHandlerButNotTheLog) {
  dcf::testing::LogCapture handler_log("Recorder");
  const std::string payload = R"({"method": "record", "password": "pw-top",
      "wifi": {"ssid": "net", "password": "pw-nested"},
      "URL": "https://operator:pw-url@updates.example.com/pkg.zip",
      "property": "wifisecret", "value": "pw-value"})";
  const Json answered = call(DEVICES[0], "runcommand", payload);
  ASSERT_EQ(answered["status"], 200);
  const Json& seen = answered["payload"]["payload"];
  EXPECT_EQ(seen["password"], "pw-top");
  EXPECT_EQ(seen["wifi"]["password"], "pw-nested");
  EXPECT_EQ(seen["URL"], "https://operator:pw-url@updates.example.com/pkg.zip");
  EXPECT_EQ(seen["value"], "pw-value");
  // The same payload refused at the dispatch, so that its error line shows it too.
  call(DEVICES[0], "runcommand", R"([{"password": "pw-top"}, "https://u:pw-url@h/"])");
  std::vector<std::string> lines = log.messages();
  const auto own = handler_log.messages();
  lines.insert(lines.end(), own.begin(), own.end());
  bool payload_line = false;
  for (const std::string& line : lines) {
    for (const char* secret : {"pw-top", "pw-nested", "pw-url", "pw-value"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    if (line.rfind("payload: ", 0) == 0) {
      payload_line = true;
      EXPECT_NE(line.find("'password': '***'"), std::string::npos) << line;
      EXPECT_NE(line.find("'value': '***'"), std::string::npos) << line;
      EXPECT_NE(line.find("https://operator:***@updates.example.com/pkg.zip"), std::string::npos)
          << line;
    }
  }
  EXPECT_TRUE(payload_line);
  EXPECT_TRUE(logged(log::DEBUG, "Received connector 0 direct method request: "));
  EXPECT_TRUE(logged(log::ERROR, "Error handling direct method "));
}

TEST_F(DispatchTest, ASlowHandlerHoldsNeitherTheLoopNorTheOtherConnector) {
  Slow& s = *slow();
  s.release.clear();
  const int started = s.started;
  auto first = std::async(std::launch::async, [&] {
    return hub.call(DEVICES[0], "runcommand", R"({"method": "slow"})", 20);
  });
  ASSERT_TRUE(dcf::testing::wait_until([&] { return s.started == started + 1; }));
  // The loop sends meanwhile.
  device_client::Message message("while a command runs");
  run(handler.get_device_client(1).send_message(message));
  EXPECT_EQ(hub.wait_messages(1, DEVICES[1]).size(), 1u);
  // The queue takes two more; the next is refused at once.
  auto second = std::async(std::launch::async, [&] {
    return hub.call(DEVICES[1], "runcommand", R"({"method": "record"})", 10);
  });
  auto third = std::async(std::launch::async, [&] {
    return hub.call(DEVICES[0], "runcommand", R"({"method": "bare"})", 10);
  });
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    const auto lines = log.messages();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
             return line.rfind("Received connector", 0) == 0;
           }) >= 3;
  }));
  const Json refused = call(DEVICES[1], "runcommand", R"({"method": "record"})");
  EXPECT_EQ(refused["status"], 503);
  EXPECT_EQ(refused["payload"]["result"], false);
  EXPECT_TRUE(logged(log::WARNING, "Direct method record refused: too many requests"));
  s.release.set();
  EXPECT_EQ(first.get()["status"], 200);
  EXPECT_EQ(second.get()["status"], 200);
  EXPECT_EQ(third.get()["status"], 201);
}

// A handler that runs apart holds none of the others; the link's stop ends its wait too.
TEST_F(DispatchTest, AHandlerThatRunsApartHoldsNoOtherCommand) {
  Apart& a = *apart();
  a.release.clear();
  const int started = a.started;
  const int ended = a.ended;
  auto long_one = std::async(
      std::launch::async, [&] { return call(DEVICES[0], "runcommand", R"({"method": "apart"})"); });
  ASSERT_TRUE(dcf::testing::wait_until([&] { return a.started == started + 1; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call(DEVICES[i % 2], "runcommand", R"({"method": "bare"})")["status"], 201);
  }
  EXPECT_EQ(a.ended, ended);
  on_loop([this] { handler.close_link(); });
  EXPECT_EQ(a.ended, ended + 1);
  EXPECT_EQ(long_one.get(), "none");
  run([this]() -> boost::asio::awaitable<void> {
    handler.open_link(co_await boost::asio::this_coro::executor);
  }());
  connect_all();
}

TEST_F(DispatchTest, AStopDropsWhatWaitsAndEndsTheRunningWait) {
  Slow& s = *slow();
  s.release.clear();
  const int started = s.started;
  const int ended = s.ended;
  auto running = std::async(
      std::launch::async, [&] { return call(DEVICES[0], "runcommand", R"({"method": "slow"})"); });
  ASSERT_TRUE(dcf::testing::wait_until([&] { return s.started == started + 1; }));
  auto queued = std::async(std::launch::async,
                           [&] { return call(DEVICES[1], "runcommand", R"({"method": "slow"})"); });
  ASSERT_TRUE(dcf::testing::wait_until(
      [&] { return logged(log::DEBUG, "Received connector 1 direct method request: "); }));
  on_loop([this] { handler.close_link(); });
  EXPECT_EQ(s.ended, ended + 1);
  EXPECT_EQ(s.started, started + 1);  // the queued one never ran
  EXPECT_EQ(running.get(), "none");
  EXPECT_EQ(queued.get(), "none");
  // The next open serves again.
  run([this]() -> boost::asio::awaitable<void> {
    handler.open_link(co_await boost::asio::this_coro::executor);
  }());
  connect_all();
  EXPECT_EQ(call(DEVICES[0], "runcommand", R"({"method": "bare"})")["status"], 201);
}

}  // namespace
}  // namespace dcf::cloudiot::testing
