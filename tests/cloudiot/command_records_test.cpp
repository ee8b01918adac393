// Command records: their exact texts, the generic rebuild, the logged send and the cap.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cloudiot/command/charge_commands.hpp"
#include "cloudiot/command/command_table.hpp"
#include "cloudiot/command/one_shot_commands.hpp"
#include "cloudiot/handler.hpp"
#include "config/external_pty/twin_report_request.hpp"
#include "error_reporting/crash_report_request.hpp"
#include "tests/cloudiot/queues.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::cloudiot::command {
namespace {

using toolbox::Json;

const std::string CRASH_RECORD = R"({"class_name": "CrashReportCommand"})";
const std::string TWIN_RECORD = R"({"class_name": "PatchTwinReportedProperties"})";
const std::string START_RECORD =
    R"({"class_name": "StartChargeCommand", "date_time": "2024-03-05 07:08:09", )"
    R"("id_charge": "0a1b2c3d4e5f6071", "evcc_id": "0a0b0c0d0e0f", "rfid_code": null, )"
    R"("rfid_name": null})";
const std::string END_RECORD =
    R"({"class_name": "EndChargeCommand", "date_time": "2024-03-05 08:00:00", )"
    R"("id_charge": "0a1b2c3d4e5f6071", "evcc_id": "", "rfid_code": "04a23b1c", )"
    R"("rfid_name": "Jos\u00e9", "energy": "12.0", "energy_by_hour": "4.5|7.5"})";

toolbox::DateTime at(const char* iso) {
  return *toolbox::fromisoformat(iso);
}

TEST(CommandRecords, OneShotRecordsAreTheLandedProducersTexts) {
  EXPECT_EQ(toolbox::dump_json(error_reporting::CrashReportCommand().serialise()), CRASH_RECORD);
  EXPECT_EQ(CrashReportCommand().get_arg_dict(), CRASH_RECORD);
  EXPECT_EQ(toolbox::dump_json(config::PatchTwinReportedProperties().serialise()), TWIN_RECORD);
  EXPECT_EQ(PatchTwinReportedProperties().get_arg_dict(), TWIN_RECORD);
  for (const std::string& record : {CRASH_RECORD, TWIN_RECORD}) {
    EXPECT_EQ(rebuild_one_shot_record(record)->get_arg_dict(), record);
  }
}

TEST(CommandRecords, ChargeRecordsWriteRebuildAndWriteAgainTheSameText) {
  // Fractions and the zone offset are not part of the record.
  const StartChargeCommand start(
      {"0a1b2c3d4e5f6071", at("2024-03-05T07:08:09.250000+01:00"), "0a0b0c0d0e0f"});
  const EndChargeCommand end({"0a1b2c3d4e5f6071", 12.0, "4.5|7.5", at("2024-03-05T08:00:00"), "",
                              "04a23b1c", "Jos\u00e9"});
  EXPECT_EQ(start.get_arg_dict(), START_RECORD);
  EXPECT_EQ(end.get_arg_dict(), END_RECORD);
  for (const auto* command :
       {static_cast<const TelemetryCommand*>(&start), static_cast<const TelemetryCommand*>(&end)}) {
    auto rebuilt = rebuild_backlog_record(command->get_arg_dict());
    EXPECT_EQ(rebuilt->get_arg_dict(), command->get_arg_dict());
    EXPECT_EQ(dynamic_cast<TelemetryCommand&>(*rebuilt).data(), command->data());
  }
}

TEST(CommandRecords, AChargeRecordIsReadAsTheStationsWriterMayHaveWrittenIt) {
  // "energy" as a number, optional members missing.
  const auto end = rebuild_backlog_record(
      R"({"class_name": "EndChargeCommand", "date_time": "2024-03-05 08:00:00", )"
      R"("id_charge": null, "energy": 0.5, "energy_by_hour": ""})");
  EXPECT_EQ(end->get_arg_dict(),
            R"({"class_name": "EndChargeCommand", "date_time": "2024-03-05 08:00:00", )"
            R"("id_charge": null, "evcc_id": null, "rfid_code": null, "rfid_name": null, )"
            R"("energy": "0.5", "energy_by_hour": ""})");
  // Another date-time layout is no record of ours.
  for (const char* date_time :
       {"2024-03-05T08:00:00", "2024-03-05 08:00:00.5", "2024-3-05 8:00:00"}) {
    EXPECT_THROW(
        rebuild_backlog_record(std::string(R"({"class_name": "StartChargeCommand", )") +
                               R"("date_time": ")" + date_time + R"(", "id_charge": "a"})"),
        ValueError)
        << date_time;
  }
}

TEST(CommandRecords, TheGenericRebuild) {
  struct Case {
    const char* name;
    const char* record;
    const char* built;  // its class, or nullptr when refused
    const char* error;  // part of the refusal's text
  };
  const Case cases[] = {
      {"only the class name", R"({"class_name": "PatchTwinReportedProperties"})",
       "PatchTwinReportedProperties", nullptr},
      {"no class name", R"({"x": 1})", nullptr, "'class_name'"},
      {"an unknown class", R"({"class_name": "SomeCommand"})", nullptr, "'SomeCommand'"},
      {"a class name in another case", R"({"class_name": "patchTwinReportedProperties"})", nullptr,
       "'patchTwinReportedProperties'"},
      {"one member too many", R"({"class_name": "CrashReportCommand", "conn_id": 0})", nullptr,
       "CrashReportCommand() got an unexpected keyword argument 'conn_id'"},
      {"a required member missing",
       R"({"class_name": "StartChargeCommand", "date_time": "2024-03-05 07:08:09"})", nullptr,
       "StartChargeCommand() missing 1 required argument: 'id_charge'"},
      {"a date-time handed on as text", START_RECORD.c_str(), nullptr,
       "'date_time' must be a date-time, not str"},
      {"a payment's date-time handed on as text",
       R"({"class_name": "RfidPayment", "date_time": "2024-03-05 07:08:09", "rfid_code": "a"})",
       nullptr, "'date_time' must be a date-time, not str"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json record = toolbox::parse_json(c.record);
    const bool had_class_name = record.contains("class_name");
    try {
      const auto command = CommandBase::get_instance_from_dict(record);
      ASSERT_NE(c.built, nullptr) << "built " << command->class_name();
      EXPECT_EQ(command->class_name(), c.built);
    } catch (const Error& e) {
      ASSERT_EQ(c.built, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    // The caller's map no longer holds "class_name", whatever came of it.
    EXPECT_FALSE(record.contains("class_name"));
    EXPECT_EQ(had_class_name, std::string(c.record).find("class_name") != std::string::npos);
  }
  EXPECT_EQ(command_classes().size(), 7u);
}

template <typename T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return done.get();
}

// A command with the base's delivery, which delivers nothing.
struct Bare : CommandBase {
  Bare() : CommandBase("Bare") {}
  std::string get_arg_dict() const override { return R"({"class_name": "Bare"})"; }
};

TEST(CommandRecords, SendLogsTheCountAndTheCapAndChecksNoCap) {
  dcf::testing::LogCapture log("Bare");
  Bare start;
  CloudIoTHandler& handler = cloudiot::testing::cloud_iot_handler();
  const std::int64_t sent = handler.messages_sent();
  const auto line = [&](int conn_id, std::int64_t count, const std::string& cap) {
    return "Sending connector " + std::to_string(conn_id) + " command (" + std::to_string(count) +
           "/" + cap + ")...";
  };
  CloudIoTHandler::setup(std::nullopt);
  EXPECT_FALSE(run(start.send(0)));
  EXPECT_TRUE(log.contains(log::INFO, line(0, sent + 1, "inf")));

  CloudIoTHandler::setup(1000);  // also for the instance built before
  for (int i = 0; i < 4; ++i) {
    handler.count_sent();
  }
  run(start.send(3));
  EXPECT_TRUE(log.contains(log::INFO, line(3, sent + 5, "1000")));
  CloudIoTHandler::setup(0);  // a reached cap does not keep send from sending
  run(start.send(0));
  EXPECT_TRUE(log.contains(log::INFO, line(0, sent + 5, "0")));
  CloudIoTHandler::setup(std::nullopt);
}

struct Named : DirectMethod {
  explicit Named(int n) : DirectMethod("Named"), n(n) {}
  Json _execute(const Json&, int) override { return {{"status", 200}, {"payload", n}}; }
  int n;
};

TEST(CommandRecords, ALaterDirectMethodOfTheSameNameReplacesTheFirst) {
  cloudiot::testing::queues();
  CloudIoTHandler::add_direct_method("same", std::make_shared<Named>(1));
  CloudIoTHandler::add_direct_method("same", std::make_shared<Named>(2));
  EXPECT_EQ(CloudIoTHandler::methods().at("same")->execute(Json::object(), 0)["payload"], 2);
}

TEST(CommandRecords, EnqueueAppendsOneRecordToTheConnectorsBacklog) {
  cloudiot::testing::queues().reset();
  dcf::testing::LogCapture log("StartChargeCommand");
  const StartChargeCommand start({"0a1b2c3d4e5f6071", at("2024-03-05T07:08:09"), "0a0b0c0d0e0f"});
  start.enqueue(1);
  const redis_utils::RedisInterface persistent(dcf::testing::RedisPair::get().persistent_socket());
  EXPECT_EQ(persistent.lrange("cloud_iot-1:backlog", 0, -1),
            std::vector<std::string>{START_RECORD});
  EXPECT_EQ(persistent.llen("cloud_iot-0:backlog"), 0);
  EXPECT_TRUE(log.contains(log::INFO, "Enqueuing connector 1 command ..."));
}

}  // namespace
}  // namespace dcf::cloudiot::command
