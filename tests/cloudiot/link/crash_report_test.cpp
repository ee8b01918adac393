// Crash reports from the fault registry on the Redis pair to the hub simulator.
#include "cloudiot/command/one_shot_commands.hpp"
#include "error_reporting/handler.hpp"
#include "log/log_handler.hpp"
#include "tests/cloudiot/link/link_world.hpp"
#include "tests/fixtures/files.hpp"

namespace dcf::cloudiot::testing {
namespace {

using namespace std::chrono_literals;
using Json = toolbox::Json;
using command::CrashReportCommand;
using error_reporting::ErrorCode;
using error_reporting::ErrorHandler;

std::string station_logger(const char* name) {
  log::LogHandler::instance().get_logger(name);
  return name;
}

class CrashReportTest : public LinkTest {
 protected:
  void SetUp() override {
    connect_all();
    // Whatever earlier tests left: resolved and reported, so that no record of theirs comes again.
    for (const int conn_id : {0, 1}) {
      ErrorHandler registry(conn_id);
      for (const auto& record : registry.get_errors_to_report()) {
        registry.resolve_error(record.code);
      }
      while (send(conn_id)) {
      }
    }
    hub.control({"clear"});
    crash_log.clear();
  }

  bool send(int conn_id) {
    CrashReportCommand report;
    return run(report.send(conn_id));
  }
  // The entries of the device's `count`-th report at the hub, without their times: the fault
  // entries first, each part in a fixed order (the registry lists records as it keeps them).
  Json report(const std::string& device, std::size_t count) {
    const auto messages = hub.wait_messages(count, device);
    Json body = toolbox::parse_json(messages.at(count - 1)["body"].get<std::string>());
    std::vector<std::string> faults;
    std::vector<std::string> resolutions;
    for (Json& entry : body) {
      EXPECT_TRUE(entry["timestamp"].is_string());
      entry.erase("timestamp");
      auto& part = entry["active"] == true ? faults : resolutions;
      part.push_back(entry.dump());
    }
    // Every fault entry before every resolution entry.
    std::size_t i = 0;
    for (; i < body.size() && body[i]["active"] == true; ++i) {
    }
    for (; i < body.size(); ++i) {
      EXPECT_EQ(body[i]["active"], false) << body.dump();
    }
    std::sort(faults.begin(), faults.end());
    std::sort(resolutions.begin(), resolutions.end());
    Json out = Json::array();
    for (const auto* part : {&faults, &resolutions}) {
      for (const std::string& entry : *part) {
        out.push_back(Json::parse(entry));
      }
    }
    return out;
  }
  std::size_t empty_warnings() const {
    std::size_t n = 0;
    for (const auto& line : crash_log.lines()) {
      n += line.level == log::WARNING &&
           line.message == "Report data is empty. Discarding telemetry message ...";
    }
    return n;
  }

  dcf::testing::LogCapture crash_log{station_logger("CrashReportCommand")};
};

TEST_F(CrashReportTest, NewFaultsAndResolutionsAreReportedOnceAsABareArray) {
  ErrorHandler registry(0);
  registry.add_error(ErrorCode::METER, "meter silent");
  registry.add_error(ErrorCode::RFID, "reader lost");
  registry.resolve_error(ErrorCode::METER);
  EXPECT_TRUE(send(0));
  EXPECT_EQ(report(DEVICES[0], 1), Json::parse(R"([
      {"code": "METER", "active": true, "message": "meter silent"},
      {"code": "RFID", "active": true, "message": "reader lost"},
      {"code": "METER", "active": false}])"));
  // Three reports in a row: the two after the first find nothing.
  EXPECT_FALSE(send(0));
  EXPECT_FALSE(send(0));
  EXPECT_EQ(empty_warnings(), 2u);
  EXPECT_EQ(hub.messages(DEVICES[0]).size(), 1u);
  // The still active fault alone produces nothing and stays unflagged for its resolution.
  const auto pending = registry.get_errors_to_report();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].code, ErrorCode::RFID);
  EXPECT_TRUE(pending[0].error_reported);
  registry.resolve_error(ErrorCode::RFID);
  EXPECT_TRUE(send(0));
  EXPECT_EQ(report(DEVICES[0], 2), Json::parse(R"([{"code": "RFID", "active": false}])"));
  EXPECT_TRUE(registry.get_errors_to_report().empty());
}

TEST_F(CrashReportTest, AFaultAddedDuringTheSendGoesWithTheNextReport) {
  ErrorHandler registry(1);
  registry.add_error(ErrorCode::SLAC, "first");
  hub.control({"fault", DEVICES[1], "hold", "on"});
  auto sent = loop.start([]() -> boost::asio::awaitable<bool> {
    CrashReportCommand report;
    co_return co_await report.send(1);
  }());
  const bool sending = dcf::testing::wait_until([&] {
    const auto lines = crash_log.messages();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.rfind("Sending telemetry: ", 0) == 0;
    });
  });
  registry.add_error(ErrorCode::LEAK, "second");
  hub.control({"fault", DEVICES[1], "hold", "off"});
  ASSERT_TRUE(sending);
  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(report(DEVICES[1], 1),
            Json::parse(R"([{"code": "SLAC", "active": true, "message": "first"}])"));
  EXPECT_TRUE(send(1));
  EXPECT_EQ(report(DEVICES[1], 2),
            Json::parse(R"([{"code": "LEAK", "active": true, "message": "second"}])"));
}

TEST_F(CrashReportTest, FaultsOfNoConnectorGoWithConnectorZero) {
  ErrorHandler().add_error(ErrorCode::KERNEL, "oops");
  EXPECT_FALSE(send(1));
  EXPECT_TRUE(send(0));
  EXPECT_EQ(report(DEVICES[0], 1),
            Json::parse(R"([{"code": "KERNEL", "active": true, "message": "oops"}])"));
}

}  // namespace
}  // namespace dcf::cloudiot::testing
