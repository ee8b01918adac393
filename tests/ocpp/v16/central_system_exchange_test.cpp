// A whole exchange between the 1.6 endpoint on a websocket and the scripted central system,
// over loopback, with the payload schemas the build places beside the program.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "ocpp/v16/charge_point.hpp"
#include "ocpp/websocket_connection.hpp"
#include "schema_files.hpp"
#include "tests/fixtures/connection_pair.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/ocpp_websocket.hpp"
#include "tests/fixtures/scripted_central_system.hpp"

namespace dcf::ocpp::v16 {
namespace {

namespace asio = boost::asio;
using dcf::testing::LogCapture;
using dcf::testing::run_task;
using dcf::testing::run_until;
using dcf::testing::ScriptedCentralSystem;
using toolbox::Json;
using namespace std::chrono_literals;

using Link = WebSocketConnection<boost::beast::tcp_stream>;

const char* const STAMP = "2024-05-01T12:00:00Z";

// Answers the central system's remote start and composite schedule requests; notes each request.
class Station : public ChargePoint {
 public:
  explicit Station(asio::any_io_executor loop) : ChargePoint(std::move(loop), "CP_1", nullptr) {
    route_map = create_route_map(*this);
  }

  static RouteTable<Station> routes() {
    RouteTable<Station> table;
    table.on(Action::RemoteStartTransaction, &Station::on_remote_start);
    table.on(Action::GetCompositeSchedule, &Station::on_composite_schedule);
    return table;
  }

  std::vector<std::string> received;

 private:
  call_result::RemoteStartTransactionPayload on_remote_start(
      const call::RemoteStartTransactionPayload& request) {
    received.push_back(request.repr());
    return call_result::RemoteStartTransactionPayload("Accepted");
  }

  call_result::GetCompositeSchedulePayload on_composite_schedule(
      const call::GetCompositeSchedulePayload& request) {
    received.push_back(request.repr());
    const ChargingSchedule schedule(ChargingRateUnitType::amps, {ChargingSchedulePeriod(0, 10.1)},
                                    request.duration);
    return call_result::GetCompositeSchedulePayload("Accepted", request.connector_id, STAMP,
                                                    schedule.to_field_dict());
  }
};

class CentralSystemExchange : public testing::BuiltSchemas {
 protected:
  void SetUp() override {
    BuiltSchemas::SetUp();
    station = std::make_unique<Station>(loop.get_executor());
    link = std::make_shared<Link>(
        run_task(loop, dcf::testing::open_ocpp_websocket(cs.port(), "CP_1")));
    station->set_connection(link);
    asio::co_spawn(loop, station->start(), [this](std::exception_ptr failure) {
      receiving_failure = failure;
      receiving_ended = true;
    });
  }

  void TearDown() override {
    if (link) {
      run_task(loop, link->close());
      run_until(loop, [&] { return receiving_ended; });
    }
    BuiltSchemas::TearDown();
  }

  // Runs the blocking work (the central system's control commands) on a thread of its own while
  // the loop goes on; its result.
  template <class F>
  auto off_loop(F blocking) {
    auto future = std::async(std::launch::async, std::move(blocking));
    if (!run_until(
            loop, [&] { return future.wait_for(0s) == std::future_status::ready; }, 80s)) {
      throw std::runtime_error("the central system's command did not end");
    }
    return future.get();
  }

  template <class R>
  std::optional<response_t<R>> call(R request) {
    return run_task(loop, station->call(std::move(request)));
  }

  // The messages of the connection as the central system recorded them: "in" or "out", then
  // the text.
  std::vector<std::pair<std::string, std::string>> messages() const {
    std::vector<std::pair<std::string, std::string>> found;
    for (const Json& event : cs.record()) {
      if (event["event"] == "in" || event["event"] == "out") {
        found.emplace_back(event["event"].get<std::string>(), event["text"].get<std::string>());
      }
    }
    return found;
  }

  ScriptedCentralSystem cs{Json{{"MeterValues", {{"unanswered", true}}}}};
  asio::io_context loop;
  std::unique_ptr<Station> station;
  std::shared_ptr<Link> link;
  bool receiving_ended = false;
  std::exception_ptr receiving_failure;
};

TEST_F(CentralSystemExchange, StationCallsAndCentralSystemRequestsDoNotCross) {
  LogCapture errors("ocpp", log::ERROR);

  const auto boot = call(call::BootNotificationPayload("DC-60", "Faxon"));
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->status, RegistrationStatus::accepted);
  EXPECT_EQ(boot->interval, 300);
  const auto heartbeat = call(call::HeartbeatPayload());
  ASSERT_TRUE(heartbeat);
  EXPECT_FALSE(heartbeat->current_time.empty());
  const auto started = call(call::StartTransactionPayload(1, "TAG-1", 0, STAMP));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->transaction_id, 1);
  EXPECT_EQ(started->id_tag_info, Json({{"status", "Accepted"}}));

  // The meter values wait for their answer while the central system sends its requests.
  std::optional<std::optional<call_result::MeterValuesPayload>> metered;
  auto metering = [](Station& station, decltype(metered)& out) -> asio::awaitable<void> {
    auto calling = station.call(call::MeterValuesPayload(
        1,
        Json::array({MeterValue(STAMP, {SampledValue("1500", ReadingContext::sample_periodic)})
                         .to_field_dict()}),
        1));
    auto answer = co_await std::move(calling);
    out = std::move(answer);
  };
  asio::co_spawn(loop, metering(*station, metered), [](std::exception_ptr failure) {
    if (failure) {
      std::rethrow_exception(failure);
    }
  });
  ASSERT_TRUE(off_loop([&] {
    return cs.wait_for_record([](const std::vector<Json>& record) {
      return !record.empty() && record.back()["event"] == "in" &&
             record.back()["text"].get<std::string>().find("MeterValues") != std::string::npos;
    });
  }));
  const std::string meter_id =
      toolbox::parse_json(messages().back().second).at(1).get<std::string>();

  const Json profile = toolbox::parse_json(R"({"chargingProfileId": 7, "stackLevel": 0,
      "chargingProfilePurpose": "TxProfile", "chargingProfileKind": "Absolute",
      "chargingSchedule": {"chargingRateUnit": "A",
                           "chargingSchedulePeriod": [{"startPeriod": 0, "limit": 10.1}]}})");
  const std::string remote_start = off_loop([&] {
    return cs.call("RemoteStartTransaction",
                   Json{{"connectorId", 1}, {"idTag", "TAG-2"}, {"chargingProfile", profile}},
                   {.unique_id = "cs-1"});
  });
  EXPECT_EQ(remote_start, R"([3,"cs-1",{"status":"Accepted"}])");
  const std::string composite = off_loop([&] {
    return cs.call("GetCompositeSchedule", Json{{"connectorId", 1}, {"duration", 600}},
                   {.unique_id = "cs-2"});
  });
  EXPECT_EQ(
      composite,
      R"([3,"cs-2",{"status":"Accepted","connectorId":1,"scheduleStart":"2024-05-01T12:00:00Z",)"
      R"("chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":)"
      R"([{"startPeriod":0,"limit":10.1}],"duration":600}}])");
  const std::string unknown =
      off_loop([&] { return cs.call("FlyToTheMoon", Json::object(), {.unique_id = "cs-3"}); });
  EXPECT_EQ(unknown, R"([4,"cs-3","NotImplemented","Requested Action is not known by receiver",)"
                     R"({"cause":"No handler for FlyToTheMoon registered."}])");
  off_loop([&] { cs.send("this is no frame"); });
  off_loop([&] { cs.send(R"([2,"cs-4","Heartbeat"])"); });
  // A request that cannot be read whole is answered when its id can be read.
  ASSERT_TRUE(off_loop([&] {
    return cs.wait_for_record([](const std::vector<Json>& record) {
      return !record.empty() && record.back()["event"] == "in" &&
             record.back()["text"].get<std::string>().starts_with(R"([4,"cs-4","ProtocolError")");
    });
  }));
  EXPECT_FALSE(metered) << "the meter values were answered early";

  off_loop([&] { cs.send(R"([3,")" + meter_id + R"(",{}])"); });
  ASSERT_TRUE(run_until(loop, [&] { return metered.has_value(); }));
  EXPECT_TRUE(metered->has_value());  // the station's own call still got its answer

  const auto stopped = call(call::StopTransactionPayload(1500, STAMP, 1));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->id_tag_info, std::nullopt);

  // Every frame in the order of the wire; each answer follows its own request.
  const auto record = messages();
  std::vector<std::string> shape;
  for (const auto& [direction, text] : record) {
    Json frame;
    try {
      frame = toolbox::parse_json(text);
    } catch (const std::exception&) {
      shape.push_back(direction + " " + text);
      continue;
    }
    std::string line = direction + " " + std::to_string(frame.at(0).get<int>());
    if (frame.at(0) == 2 && frame.size() == 4) {
      line += " " + frame.at(2).get<std::string>();
    }
    shape.push_back(line);
  }
  EXPECT_EQ(shape, (std::vector<std::string>{
                       "in 2 BootNotification", "out 3", "in 2 Heartbeat", "out 3",
                       "in 2 StartTransaction", "out 3", "in 2 MeterValues",
                       "out 2 RemoteStartTransaction", "in 3", "out 2 GetCompositeSchedule", "in 3",
                       "out 2 FlyToTheMoon", "in 4", "out this is no frame", "out 2", "in 4",
                       "out 3", "in 2 StopTransaction", "out 3"}));
  std::map<std::string, std::string> unanswered;  // the calls by id: who sent them
  for (const auto& [direction, text] : record) {
    if (!text.starts_with("[")) {
      continue;  // the text that is no frame
    }
    const Json frame = toolbox::parse_json(text);
    const std::string id = frame.at(1).get<std::string>();
    if (frame.at(0) == 2) {
      unanswered[id] = direction;
    } else {
      ASSERT_TRUE(unanswered.contains(id)) << "an answer to nothing asked: " << text;
      EXPECT_NE(unanswered[id], direction) << "an answer from the caller: " << text;
      unanswered.erase(id);
    }
  }
  // The malformed request too: its id could be read.
  EXPECT_EQ(unanswered, (std::map<std::string, std::string>{}));

  // The handlers got the exact decimals; the two malformed texts were logged, and reached no
  // handler.
  ASSERT_EQ(station->received.size(), 2u);
  EXPECT_NE(station->received[0].find("'limit': 10.1}"), std::string::npos) << station->received[0];
  const std::vector<std::string> lines = errors.messages();
  ASSERT_EQ(lines.size(), 3u);  // the unknown action, then the two texts
  EXPECT_TRUE(lines[0].starts_with("Error while handling request '<Call - unique_id=cs-3"));
  EXPECT_TRUE(lines[1].starts_with("Unable to parse message: 'this is no frame'"));
  EXPECT_TRUE(lines[2].starts_with(R"(Unable to parse message: '[2,"cs-4","Heartbeat"]')"));
  EXPECT_FALSE(receiving_ended);
}

TEST_F(CentralSystemExchange, TheCentralSystemsDefaultAnswersPassOurResponseSchemas) {
  const Json script = toolbox::parse_json(off_loop([&] { return cs.control({"script"}); }));
  // The placeholders as the central system fills them in.
  const std::function<Json(const Json&)> filled = [&](const Json& value) -> Json {
    if (value == "${now}") {
      return "2024-05-01T12:00:00.123Z";
    }
    if (value == "${transaction_id}") {
      return 1;
    }
    Json copy = value;
    if (copy.is_structured()) {
      for (auto& element : copy) {
        element = filled(element);
      }
    }
    return copy;
  };
  int checked = 0;
  for (const auto& [action, answer] : script.items()) {
    if (!answer.contains("result")) {
      continue;  // "MeterValues" is scripted unanswered here
    }
    SCOPED_TRACE(action);
    const testing::Outcome outcome =
        testing::validation_outcome(action, true, filled(answer["result"]));
    EXPECT_EQ(outcome.type, "");
    EXPECT_EQ(outcome.cause, "");
    ++checked;
  }
  EXPECT_GE(checked, 13);
}

}  // namespace
}  // namespace dcf::ocpp::v16
