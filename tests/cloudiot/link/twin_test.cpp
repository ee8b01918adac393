// Reported-property patches from the real external property interface to the hub simulator.
#include "cloudiot/command/one_shot_commands.hpp"
#include "config/external_pty/external_pty.hpp"
#include "log/log_handler.hpp"
#include "tests/cloudiot/link/link_world.hpp"
#include "tests/external_pty/world.hpp"

namespace dcf::cloudiot::testing {
namespace {

using Json = toolbox::Json;
using command::PatchTwinReportedProperties;

const std::string REQUEST = R"({"class_name": "PatchTwinReportedProperties"})";

// The members of two objects, whatever their order.
nlohmann::json members(const Json& object) {
  return nlohmann::json::parse(object.dump());
}

// The logger's name, once the station's logging has made it (so that a capture's level holds).
std::string station_logger(const char* name) {
  log::LogHandler::instance().get_logger(name);
  return name;
}

class TwinTest : public LinkTest {
 protected:
  void SetUp() override { connect_all(); }

  bool send(int conn_id) {
    PatchTwinReportedProperties patch;
    return run(patch.send(conn_id));
  }
  // A value other than the property's present one.
  std::string toggled(const char* pty, int conn_id, const char* a, const char* b) {
    return epi.get(pty, conn_id) == a ? b : a;
  }
  // The "Reporting connector" lines, in order.
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const std::string& line : twin_log.messages()) {
      if (line.rfind("Reporting connector ", 0) == 0) {
        out.push_back(line);
      }
    }
    return out;
  }
  bool logged(int level, const std::string& start) const {
    const auto lines = twin_log.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
      return line.level == level && line.message.rfind(start, 0) == 0;
    });
  }

  config::ExternalPropertyInterface& epi = config::ExternalPropertyInterface::instance();
  dcf::testing::LogCapture twin_log{station_logger("PatchTwinReportedProperties")};
};

TEST_F(TwinTest, TheTwinFollowsTheReportedPropertiesAndOnlyChangesTravel) {
  // The first patch of a connector in this process carries everything; after it the hub's twin
  // holds the whole report.
  send(0);
  EXPECT_EQ(members(hub.twin(DEVICES[0])["reported"]), members(epi.get_reported_properties(0)));
  EXPECT_FALSE(send(0));
  EXPECT_TRUE(
      logged(log::DEBUG, "Reported properties have not changed and will not be sent again"));
  send(1);

  config::testing::TwinRequests requests;
  // A station-wide change: a request for each connector, each patch its own difference.
  const std::string language = toggled("language", 0, "1", "2");
  epi.set("language", language);
  auto taken = requests.take(2);
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<std::string>{"0:" + REQUEST, "1:" + REQUEST}));
  twin_log.clear();
  EXPECT_TRUE(send(0));
  EXPECT_TRUE(send(1));
  EXPECT_EQ(reports(), (std::vector<std::string>{
                           "Reporting connector 0 properties: {'language': '" + language + "'}",
                           "Reporting connector 1 properties: {'language': '" + language + "'}",
                       }));
  EXPECT_EQ(hub.twin(DEVICES[1])["reported"]["language"], language);

  // A timer of connector 1: that connector alone.
  const std::string hour = toggled("hourstart_03", 1, "6", "7");
  epi.set("hourstart_03", hour, 1);
  EXPECT_EQ(requests.take(1), std::vector<std::string>{"1:" + REQUEST});
  twin_log.clear();
  EXPECT_FALSE(send(0));
  EXPECT_TRUE(send(1));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_NE(reports()[0].find("'hourstart_03': '" + hour + "'"), std::string::npos);
  EXPECT_EQ(hub.twin(DEVICES[1])["reported"]["hourstart_03"], hour);
  EXPECT_EQ(members(hub.twin(DEVICES[1])["reported"]), members(epi.get_reported_properties(1)));
}

TEST_F(TwinTest, ServerRefusalsAreRetriedWithTheSamePatch) {
  send(0);
  hub.control({"fault", DEVICES[0], "twin-refuse", "3", "503"});
  const std::string language = toggled("language", 0, "1", "2");
  epi.set("language", language);
  twin_log.clear();
  EXPECT_TRUE(send(0));
  const std::string report = "Reporting connector 0 properties: {'language': '" + language + "'}";
  EXPECT_EQ(reports(), std::vector<std::string>(4, report));
  std::size_t errors = 0;
  for (const auto& line : twin_log.lines()) {
    if (line.message.rfind("Could not send reported properties. Error: ", 0) == 0) {
      EXPECT_EQ(line.level, log::ERROR);
      EXPECT_NE(line.message.find("503"), std::string::npos);
      ++errors;
    }
  }
  EXPECT_EQ(errors, 3u);
  EXPECT_EQ(twin_log.messages().back(), "Done sending reported properties");
  EXPECT_EQ(hub.twin(DEVICES[0])["reported"]["language"], language);
}

TEST_F(TwinTest, APatchTheHubRefusesForGoodIsNotSentAgain) {
  send(0);
  send(1);
  hub.control({"fault", DEVICES[0], "twin-refuse", "1", "400"});
  const std::string language = toggled("language", 0, "1", "2");
  epi.set("language", language);
  twin_log.clear();
  EXPECT_FALSE(send(0));
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_TRUE(logged(log::ERROR, "Could not send reported properties. Error: "));
  EXPECT_NE(twin_log.messages().back().find("400"), std::string::npos);
  // The next patch, of another connector, goes out; connector 0's values stay in its cache.
  EXPECT_TRUE(send(1));
  EXPECT_EQ(hub.twin(DEVICES[1])["reported"]["language"], language);
  EXPECT_FALSE(send(0));
  EXPECT_NE(hub.twin(DEVICES[0])["reported"]["language"], language);
  // Its next change goes out again.
  const std::string next = toggled("language", 0, "1", "2");
  epi.set("language", next);
  EXPECT_TRUE(send(0));
  EXPECT_EQ(hub.twin(DEVICES[0])["reported"]["language"], next);
  EXPECT_TRUE(send(1));
}

}  // namespace
}  // namespace dcf::cloudiot::testing
