#include "error_reporting/error_data.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/errors.hpp"

namespace dcf::error_reporting {
namespace {

using std::chrono::microseconds;
using std::chrono::minutes;

Json stored(std::string uuid, std::string code, std::string error_reported,
            std::string resolution_reported, std::string creation, std::string resolution,
            std::string message) {
  Json out = Json::object();
  out["uuid"] = uuid;
  out["code"] = code;
  out["error_reported"] = error_reported;
  out["resolution_reported"] = resolution_reported;
  out["creation_timestamp"] = creation;
  out["resolution_timestamp"] = resolution;
  out["message"] = message;
  return out;
}

Json valid() {
  return stored("6f1c1f2e-0f4b-4c1e-9d1a-2b3c4d5e6f70", "SLAC", "false", "false",
                "2026-03-01T10:00:00.000123+00:00", "", "SLAC failed");
}

// The stored map as the store's decoding read gives it: every value through convert_str_to_type.
Json decoded(const Json& map) {
  Json out = Json::object();
  for (const auto& [name, value] : map.items()) {
    out[name] = toolbox::convert_str_to_type(value.get<std::string>());
  }
  return out;
}

TEST(ErrorCodes, NumberedInOrderAndNamedExactly) {
  const std::vector<std::string_view> names = {
      "FABRICATION", "KERNEL",      "METER",        "CPU_TEMP",   "CONTROL_PILOT", "DRIVER",
      "SLAC",        "STM32_ALARM", "TASK_MONITOR", "POWER_LOSS", "RFID",          "LEAK"};
  for (size_t i = 0; i < names.size(); ++i) {
    const ErrorCode code = error_code_from_name(names[i]);
    EXPECT_EQ(static_cast<int>(code), static_cast<int>(i) + 1) << names[i];
    EXPECT_EQ(error_code_name(code), names[i]);
    EXPECT_EQ(error_code_str(code), "ErrorCode." + std::string(names[i]));
  }
  EXPECT_THROW(error_code_from_name("slac"), KeyError);
  EXPECT_THROW(error_code_from_name(""), KeyError);
  EXPECT_THROW(error_code_name(static_cast<ErrorCode>(13)), ValueError);
}

TEST(ErrorDataRecord, NewRecordAndItsStoredForm) {
  platform::ManualClock clock;  // 2023-11-14T22:13:20 UTC
  platform::ScopedClock scoped(clock);
  ErrorData record("u-1", ErrorCode::SLAC, "SLAC failed");
  EXPECT_EQ(record.creation_timestamp->offset, minutes{0});
  EXPECT_FALSE(record.resolution_timestamp);
  EXPECT_FALSE(record.error_reported);
  EXPECT_FALSE(record.resolution_reported);
  EXPECT_EQ(toolbox::dump_json(record.to_dict()),
            R"({"uuid": "u-1", "code": "SLAC", "error_reported": "false", )"
            R"("resolution_reported": "false", "creation_timestamp": "2023-11-14T22:13:20+00:00", )"
            R"("resolution_timestamp": "", "message": "SLAC failed"})");

  clock.advance(microseconds{1500});
  record.resolve();
  clock.advance(1.0);
  record.resolve();  // a second resolution replaces the first
  EXPECT_EQ(record.to_dict()["resolution_timestamp"], "2023-11-14T22:13:21.001500+00:00");
  EXPECT_EQ(record.repr(),
            "ErrorData(uuid='u-1', code=ErrorCode.SLAC, message='SLAC failed', "
            "creation_timestamp=2023-11-14T22:13:20+00:00, "
            "resolution_timestamp=2023-11-14T22:13:21.001500+00:00, error_reported=False, "
            "resolution_reported=False)");
}

TEST(ErrorDataRecord, RoundTripsThroughTheStoredAndTheDecodedForm) {
  ErrorData unresolved("a", ErrorCode::RFID, "RFID reader not detected");
  ErrorData resolved("b", ErrorCode::CPU_TEMP, "High CPU temperature(81.5) detected.");
  resolved.resolve();
  resolved.error_reported = true;
  ErrorData closed = resolved;
  closed.resolution_reported = true;
  ErrorData offsets("c", ErrorCode::LEAK, "it's \"quoted\" \u00e9");
  offsets.creation_timestamp = Timestamp::fromisoformat("2024-02-29T23:59:59.000001+05:30");
  offsets.resolution_timestamp = Timestamp::fromisoformat("0001-01-01T00:00:00-03:00");
  ErrorData numeric_message("d", ErrorCode::METER, "42");

  for (const ErrorData& r : {unresolved, resolved, closed, offsets, numeric_message}) {
    SCOPED_TRACE(r.repr());
    EXPECT_EQ(ErrorData::from_dict(r.to_dict()), r);
    EXPECT_EQ(ErrorData::from_dict(decoded(r.to_dict())), r);
  }
  EXPECT_EQ(offsets.to_dict()["creation_timestamp"], "2024-02-29T23:59:59.000001+05:30");
  EXPECT_EQ(offsets.to_dict()["resolution_timestamp"], "0001-01-01T00:00:00-03:00");
}

TEST(ErrorDataRecord, FlagsAsTextsOrBooleansAndAbsentTimes) {
  Json texts = valid();
  texts["error_reported"] = "true";
  Json booleans = valid();
  booleans["error_reported"] = true;
  booleans["resolution_reported"] = false;
  EXPECT_EQ(ErrorData::from_dict(texts), ErrorData::from_dict(booleans));
  EXPECT_TRUE(ErrorData::from_dict(booleans).error_reported);

  for (const bool remove : {false, true}) {
    Json map = valid();
    if (remove) {
      map.erase("creation_timestamp");
      map.erase("resolution_timestamp");
    } else {
      map["creation_timestamp"] = "";
    }
    const ErrorData record = ErrorData::from_dict(map);
    EXPECT_FALSE(record.creation_timestamp);
    EXPECT_FALSE(record.resolution_timestamp);
    EXPECT_THROW(record.to_dict(), ValueError);
  }
}

TEST(ErrorDataRecord, TimeTexts) {
  const std::vector<std::pair<std::string, std::string>> read_back = {
      {"2026-03-01T10:00:00+00:00", "2026-03-01T10:00:00+00:00"},
      {"2026-03-01T10:00:00.000000+00:00", "2026-03-01T10:00:00+00:00"},
      {"2026-03-01T10:00:00.250-01:00", "2026-03-01T10:00:00.250000-01:00"},
      {"9999-12-31T23:59:59.999999+23:59", "9999-12-31T23:59:59.999999+23:59"},
  };
  for (const auto& [text, written] : read_back) {
    EXPECT_EQ(Timestamp::fromisoformat(text).isoformat(), written);
  }
  EXPECT_EQ(Timestamp::fromisoformat("2026-03-01T12:00:00+02:00").instant,
            Timestamp::fromisoformat("2026-03-01T10:00:00+00:00").instant);

  for (const std::string bad :
       {"", "2026-03-01", "2026-03-01T10:00:00", "2026-03-01T10:00:00Z",
        "2026-03-01 10:00:00+00:00", "2026-03-01T10:00:00.12345+00:00", "2026-02-29T10:00:00+00:00",
        "2026-03-01T24:00:00+00:00", "2026-03-01T10:00:00+24:00", "0000-01-01T00:00:00+00:00",
        "2026-03-01T10:00:00+00:00 ", "2026-3-01T10:00:00+00:00", "2026-03-01T10:0a:00+00:00"}) {
    EXPECT_THROW(Timestamp::fromisoformat(bad), ValueError) << bad;
  }
}

TEST(ErrorDataRecord, RefusedMaps) {
  enum Kind { KEY, VALUE, TYPE };
  struct Case {
    std::string name;
    Json map;
    Kind kind;
    std::string what;
  };
  const auto with = [](const char* field, Json value) {
    Json map = valid();
    map[field] = std::move(value);
    return map;
  };
  const auto without = [](const char* field) {
    Json map = valid();
    map.erase(field);
    return map;
  };
  const std::vector<Case> cases = {
      {"empty map fails on the code", Json::object(), KEY, "'code'"},
      {"code of wrong case", with("code", "slac"), KEY, "'slac'"},
      {"code as a number", with("code", 7), KEY, "'7'"},
      {"no error_reported", without("error_reported"), KEY, "'error_reported'"},
      {"no resolution_reported", without("resolution_reported"), KEY, "'resolution_reported'"},
      {"flag not a boolean", with("resolution_reported", "yes"), VALUE,
       "'resolution_reported' must be true or false, not 'yes'"},
      {"creation time not ISO", with("creation_timestamp", "yesterday"), VALUE,
       "Invalid isoformat string: 'yesterday'"},
      {"resolution time not text", with("resolution_timestamp", 17), TYPE,
       "'resolution_timestamp' must be text, not 17"},
      {"no uuid", without("uuid"), TYPE, "ErrorData is missing the field 'uuid'"},
      {"no message", without("message"), TYPE, "ErrorData is missing the field 'message'"},
      {"extra entry", with("conn_id", "1"), TYPE, "ErrorData has no field 'conn_id'"},
      {"not a mapping", Json::array({1}), TYPE, "ErrorData needs a mapping, not [1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ErrorData::from_dict(c.map);
      ADD_FAILURE() << "accepted";
    } catch (const KeyError& e) {
      EXPECT_EQ(c.kind, KEY);
      EXPECT_EQ(e.what(), c.what);
    } catch (const ValueError& e) {
      EXPECT_EQ(c.kind, VALUE);
      EXPECT_EQ(e.what(), c.what);
    } catch (const TypeError& e) {
      EXPECT_EQ(c.kind, TYPE);
      EXPECT_EQ(e.what(), c.what);
    }
  }
  // The first fault in field order decides.
  Json two_faults = without("error_reported");
  two_faults["code"] = "NOPE";
  EXPECT_THROW(ErrorData::from_dict(two_faults), KeyError);
  try {
    ErrorData::from_dict(two_faults);
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "NOPE");
  }
}

}  // namespace
}  // namespace dcf::error_reporting
