// The exact texts of every cloud message: bodies and records, their rebuilds, and the crash
// report's entries.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "cloudiot/command/charge_commands.hpp"
#include "cloudiot/command/command_table.hpp"
#include "cloudiot/command/one_shot_commands.hpp"
#include "cloudiot/command/payment_commands.hpp"
#include "toolbox/errors.hpp"

namespace dcf::cloudiot::command {
namespace {

using toolbox::Json;

toolbox::DateTime at(const char* iso) {
  return *toolbox::fromisoformat(iso);
}

// A fraction and an offset, both dropped from every text.
const char* const WHEN = "2024-03-05T07:08:09.250000+01:00";

struct Golden {
  const char* name;
  std::function<std::unique_ptr<TelemetryCommand>()> make;
  const char* body;
  const char* record;
};

TEST(MessageTexts, BodiesAndRecordsAreTheseTexts) {
  const std::vector<Golden> rows = {
      {"start, EVCC id and card none",
       [] {
         return std::make_unique<StartChargeCommand>(StartChargeArgs{"0a1b", at(WHEN)});
       },
       R"({"datetime": "2024-03-05 07:08:09", "idCharge": "0a1b", "method": "startcharge"})",
       R"({"class_name": "StartChargeCommand", "date_time": "2024-03-05 07:08:09", )"
       R"("id_charge": "0a1b", "evcc_id": null, "rfid_code": null, "rfid_name": null})"},
      {"start, session id none, EVCC id and card empty",
       [] {
         return std::make_unique<StartChargeCommand>(
             StartChargeArgs{std::nullopt, at(WHEN), "", "", ""});
       },
       R"({"datetime": "2024-03-05 07:08:09", "idCharge": null, "method": "startcharge"})",
       R"({"class_name": "StartChargeCommand", "date_time": "2024-03-05 07:08:09", )"
       R"("id_charge": null, "evcc_id": "", "rfid_code": "", "rfid_name": ""})"},
      {"end, energy 0.0, no hours, card without name",
       [] {
         return std::make_unique<EndChargeCommand>(
             EndChargeArgs{"0a1b", 0.0, "", at(WHEN), "0a0b0c", "04a23b1c", ""});
       },
       R"({"datetime": "2024-03-05 07:08:09", "idCharge": "0a1b", "energy": "0.0", )"
       R"("energyByHour": "", "evccId": "0a0b0c", "rfidCode": "04a23b1c", "method": "endcharge"})",
       R"({"class_name": "EndChargeCommand", "date_time": "2024-03-05 07:08:09", )"
       R"("id_charge": "0a1b", "evcc_id": "0a0b0c", "rfid_code": "04a23b1c", "rfid_name": "", )"
       R"("energy": "0.0", "energy_by_hour": ""})"},
      {"end, energy 5e-05, non-ASCII card name",
       [] {
         return std::make_unique<EndChargeCommand>(EndChargeArgs{"0a1b", 0.00005, "5e-05|12.0",
                                                                 at(WHEN), std::nullopt, "04a2",
                                                                 "Jos\u00e9 \U0001F50C"});
       },
       R"({"datetime": "2024-03-05 07:08:09", "idCharge": "0a1b", "energy": "5e-05", )"
       R"("energyByHour": "5e-05|12.0", "rfidCode": "04a2", "rfidName": "Jos\u00e9 \ud83d\udd0c", )"
       R"("method": "endcharge"})",
       R"({"class_name": "EndChargeCommand", "date_time": "2024-03-05 07:08:09", )"
       R"("id_charge": "0a1b", "evcc_id": null, "rfid_code": "04a2", )"
       R"("rfid_name": "Jos\u00e9 \ud83d\udd0c", "energy": "5e-05", "energy_by_hour": "5e-05|12.0"})"},
      {"card payment", [] { return std::make_unique<RfidPayment>(at(WHEN), "04a23b1c"); },
       R"({"datetime": "2024-03-05 07:08:09", "rfid_code": "04a23b1c", "method": "rfidpayment"})",
       R"({"class_name": "RfidPayment", "date_time": "2024-03-05 07:08:09", )"
       R"("rfid_code": "04a23b1c"})"},
      {"terminal payment, optional fields absent",
       [] { return std::make_unique<TPVPayment>(at(WHEN), "r-1", nullptr); },
       R"({"datetime": "2024-03-05 07:08:09", "retencion": "r-1", "pedido": null, "aut": "", )"
       R"("rts": "", "transaction_id": "", "method": "tpvpayment"})",
       R"({"class_name": "TPVPayment", "date_time": "2024-03-05 07:08:09", "retencion": "r-1", )"
       R"("pedido": null, "aut": null, "rts": null, "transaction_id": null})"},
      {"terminal payment, every field",
       [] { return std::make_unique<TPVPayment>(at(WHEN), 1, "p", "a", 2.5, "t-9"); },
       R"({"datetime": "2024-03-05 07:08:09", "retencion": 1, "pedido": "p", "aut": "a", )"
       R"("rts": 2.5, "transaction_id": "t-9", "method": "tpvpayment"})",
       R"({"class_name": "TPVPayment", "date_time": "2024-03-05 07:08:09", "retencion": 1, )"
       R"("pedido": "p", "aut": "a", "rts": 2.5, "transaction_id": "t-9"})"},
      {"cable state", [] { return std::make_unique<WireConnectedChange>(at(WHEN), true); },
       R"({"datetime": "2024-03-05 07:08:09", "connected": 1, "method": "wireconnectedchange"})",
       R"({"class_name": "WireConnectedChange", "date_time": "2024-03-05 07:08:09", )"
       R"("status": true})"},
  };
  for (const Golden& row : rows) {
    SCOPED_TRACE(row.name);
    const auto command = row.make();
    EXPECT_EQ(toolbox::dump_json(command->data()), row.body);
    EXPECT_EQ(command->get_arg_dict(), row.record);
    // Written, rebuilt and written again: the same record and the same body.
    const auto rebuilt = rebuild_backlog_record(command->get_arg_dict());
    EXPECT_EQ(rebuilt->get_arg_dict(), row.record);
    EXPECT_EQ(toolbox::dump_json(dynamic_cast<TelemetryCommand&>(*rebuilt).data()), row.body);
  }
}

TEST(MessageTexts, TheCableIsConnectedUnlessTheStatusIsNumericallyZero) {
  const std::vector<std::pair<Json, int>> cases = {
      {0, 0},    {0.0, 0},  {-0.0, 0},      {false, 0},   {1, 1},
      {2, 1},    {true, 1}, {Json("0"), 1}, {nullptr, 1}, {Json::array({0}), 1},
      {-1.5, 1},
  };
  for (const auto& [status, connected] : cases) {
    SCOPED_TRACE(toolbox::dump_json(status));
    const WireConnectedChange change(at(WHEN), status);
    EXPECT_EQ(change.data()["connected"], connected);
    EXPECT_TRUE(change.data()["connected"].is_number_integer());
    EXPECT_EQ(toolbox::parse_json(change.get_arg_dict())["status"], status);
  }
}

TEST(MessageTexts, RecordsThatDoNotRebuild) {
  struct Case {
    const char* name;
    const char* record;
    const char* error;  // part of the refusal's text
  };
  const Case cases[] = {
      {"a fraction",
       R"({"class_name": "RfidPayment", "date_time": "2024-03-05 07:08:09.250", "rfid_code": "a"})",
       "does not match format"},
      {"a T between date and time",
       R"({"class_name": "WireConnectedChange", "date_time": "2024-03-05T07:08:09", "status": 0})",
       "does not match format"},
      {"an offset",
       R"({"class_name": "TPVPayment", "date_time": "2024-03-05 07:08:09+01:00", )"
       R"("retencion": 1, "pedido": 2})",
       "does not match format"},
      {"a date-time that is no text",
       R"({"class_name": "RfidPayment", "date_time": 1709622489, "rfid_code": "a"})",
       "'date_time' must be str, not int"},
      {"no date-time", R"({"class_name": "WireConnectedChange", "status": 0})",
       "missing 1 required argument: 'date_time'"},
      {"an extra member",
       R"({"class_name": "RfidPayment", "date_time": "2024-03-05 07:08:09", "rfid_code": "a", )"
       R"("amount": 5})",
       "unexpected keyword argument 'amount'"},
      {"a required member missing",
       R"({"class_name": "TPVPayment", "date_time": "2024-03-05 07:08:09", "retencion": 1})",
       "missing 1 required argument: 'pedido'"},
      {"another class's members",
       R"({"class_name": "RfidPayment", "date_time": "2024-03-05 07:08:09", "status": 0})",
       "unexpected keyword argument 'status'"},
      {"energy neither a number nor its text",
       R"({"class_name": "EndChargeCommand", "date_time": "2024-03-05 07:08:09", )"
       R"("id_charge": "a", "energy": null, "energy_by_hour": ""})",
       "'energy' must be a number or its text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const auto command = rebuild_backlog_record(c.record);
      ADD_FAILURE() << "rebuilt " << command->get_arg_dict();
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // Optional members may be missing; "energy" may be a JSON number.
  EXPECT_EQ(rebuild_backlog_record(R"({"class_name": "TPVPayment", )"
                                   R"("date_time": "2024-03-05 07:08:09", "retencion": 1, )"
                                   R"("pedido": 2})")
                ->get_arg_dict(),
            R"({"class_name": "TPVPayment", "date_time": "2024-03-05 07:08:09", "retencion": 1, )"
            R"("pedido": 2, "aut": null, "rts": null, "transaction_id": null})");
  const auto end = rebuild_backlog_record(
      R"({"class_name": "EndChargeCommand", "date_time": "2024-03-05 07:08:09", )"
      R"("id_charge": "a", "energy": 12, "energy_by_hour": "12.0"})");
  EXPECT_EQ(dynamic_cast<TelemetryCommand&>(*end).data()["energy"], "12.0");
}

error_reporting::ErrorData record(error_reporting::ErrorCode code, const char* message,
                                  const char* created, const char* resolved, bool error_reported,
                                  bool resolution_reported) {
  error_reporting::ErrorData data("id", code, message);
  data.creation_timestamp = error_reporting::Timestamp::fromisoformat(created);
  if (resolved != nullptr) {
    data.resolution_timestamp = error_reporting::Timestamp::fromisoformat(resolved);
  }
  data.error_reported = error_reported;
  data.resolution_reported = resolution_reported;
  return data;
}

TEST(MessageTexts, CrashReportEntries) {
  using error_reporting::ErrorCode;
  struct Case {
    const char* name;
    std::vector<error_reporting::ErrorData> records;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"two reported faults of one code resolved apart: the later time alone",
       {record(ErrorCode::SLAC, "a", "2024-03-05T07:00:00+00:00", "2024-03-05T08:00:00+00:00", true,
               false),
        record(ErrorCode::SLAC, "b", "2024-03-05T07:01:00+00:00",
               "2024-03-05T09:30:00.900000+00:00", true, false)},
       R"([{"code": "SLAC", "active": false, "timestamp": "2024-03-05 09:30:00"}])"},
      {"added and resolved before any report: fault, then resolution",
       {record(ErrorCode::KERNEL, "panic \u00e9", "2024-03-05T07:00:00.500000+00:00",
               "2024-03-05T07:05:00+00:00", false, false)},
       R"([{"code": "KERNEL", "active": true, "message": "panic \u00e9", )"
       R"("timestamp": "2024-03-05 07:00:00"}, {"code": "KERNEL", "active": false, )"
       R"("timestamp": "2024-03-05 07:05:00"}])"},
      {"resolutions in the order their codes first qualified, after every fault",
       {record(ErrorCode::METER, "m", "2024-03-05T07:00:00+00:00", "2024-03-05T07:10:00+00:00",
               true, false),
        record(ErrorCode::RFID, "r", "2024-03-05T07:01:00+00:00", "2024-03-05T07:02:00+00:00", true,
               false),
        record(ErrorCode::LEAK, "l", "2024-03-05T07:03:00+00:00", nullptr, false, false),
        record(ErrorCode::METER, "m2", "2024-03-05T07:04:00+00:00", "2024-03-05T07:05:00+00:00",
               true, true)},
       R"([{"code": "LEAK", "active": true, "message": "l", "timestamp": "2024-03-05 07:03:00"}, )"
       R"({"code": "METER", "active": false, "timestamp": "2024-03-05 07:10:00"}, )"
       R"({"code": "RFID", "active": false, "timestamp": "2024-03-05 07:02:00"}])"},
      {"a reported active fault alone: nothing",
       {record(ErrorCode::DRIVER, "d", "2024-03-05T07:00:00+00:00", nullptr, true, false)},
       "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toolbox::dump_json(CrashReportCommand::_convert_data_to_cloud(c.records)), c.body);
  }
}

}  // namespace
}  // namespace dcf::cloudiot::command
