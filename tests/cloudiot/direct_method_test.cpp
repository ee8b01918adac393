// The direct-method base with small handlers of its own: answers and log lines.
#include "cloudiot/direct_method.hpp"

#include <gtest/gtest.h>

#include "config/schema/field.hpp"
#include "config/schema/schema.hpp"
#include "config/schema/validation_error.hpp"
#include "config/schema/validators.hpp"
#include "log/log_handler.hpp"
#include "tests/cloudiot/queues.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::cloudiot {
namespace {

using Json = toolbox::Json;
namespace schema = config::schema;

// What each small handler does with the payload is chosen by its "do" member; the schema holds
// "do" and a short text "name".
class Probe : public DirectMethod {
 public:
  Probe() : DirectMethod("Probe") {}

 protected:
  Json _execute(const Json& payload, int connector_id) override {
    static const schema::Schema SCHEMA(
        {schema::string("do").required(), schema::string("name").validate(schema::length({}, 4))});
    if (payload.empty()) {
      return {{"status", 200}, {"payload", "empty for " + std::to_string(connector_id)}};
    }
    const Json loaded = _load_payload(SCHEMA, payload);
    const std::string what = loaded["do"];
    if (what == "fail") {
      throw RuntimeError("the device did not answer");
    }
    if (what == "refuse") {
      return {{"payload", "busy"}, {"status", 409}};
    }
    if (what == "bare") {
      return {{"status", 200}};
    }
    return {{"payload", loaded}, {"status", 200}};
  }
};

TEST(DirectMethodBase, TurnsEveryOutcomeIntoAnAnswerAndLogsIt) {
  cloudiot::testing::queues();
  // The station's logger first, so that the capture's level holds.
  log::LogHandler::instance().get_logger("Probe");
  dcf::testing::LogCapture log("Probe");
  Probe probe;
  EXPECT_TRUE(log.contains(log::DEBUG, "Probe created"));
  struct Row {
    const char* name;
    const char* payload;
    const char* answer;
    std::vector<std::pair<int, std::string>> lines;  // after the "payload: " line, traces aside
  };
  const std::vector<Row> rows = {
      {"valid",
       R"({"do": "echo", "name": "ab"})",
       R"({"payload": {"do": "echo", "name": "ab"}, "status": 200})",
       {{log::INFO, "Response: {'payload': {'do': 'echo', 'name': 'ab'}, 'status': 200}"}}},
      {"validation error",
       R"({"name": "abcdef", "extra": 1})",
       R"({"payload": "{'do': ['Missing data for required field.'], 'name': ['Longer than maximum length 4.'], 'extra': ['Unknown field.']}", "status": 400})",
       {{log::ERROR,
         "Validation error. {'do': ['Missing data for required field.'], 'name': "
         "['Longer than maximum length 4.'], 'extra': ['Unknown field.']}"}}},
      {"other error",
       R"({"do": "fail"})",
       R"({"payload": "the device did not answer", "status": 500})",
       {{log::ERROR, "Error executing direct method. the device did not answer"},
        {log::INFO, "Response: {'payload': 'the device did not answer', 'status': 500}"}}},
      {"own error record",
       R"({"do": "refuse"})",
       R"({"payload": "busy", "status": 409})",
       {{log::INFO, "Response: {'payload': 'busy', 'status': 409}"}}},
      {"no payload in the answer",
       R"({"do": "bare"})",
       R"({"status": 200})",
       {{log::INFO, "Response: {'status': 200}"}}},
      {"empty payload",
       "{}",
       R"({"status": 200, "payload": "empty for 1"})",
       {{log::INFO, "Response: {'status': 200, 'payload': 'empty for 1'}"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    const Json payload = Json::parse(row.payload);
    EXPECT_EQ(probe.execute(payload, 1).dump(), Json::parse(row.answer).dump());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), row.lines.size() + 1);
    EXPECT_EQ(lines[0].level, log::INFO);
    EXPECT_EQ(lines[0].message, "payload: " + toolbox::py_repr(payload) + ", connector_id: 1");
    for (std::size_t i = 0; i < row.lines.size(); ++i) {
      EXPECT_EQ(lines[i + 1].level, row.lines[i].first);
      // An error's trace follows its line.
      const std::string& message = lines[i + 1].message;
      EXPECT_EQ(message.substr(0, message.find('\n')), row.lines[i].second);
    }
  }
}

}  // namespace
}  // namespace dcf::cloudiot
