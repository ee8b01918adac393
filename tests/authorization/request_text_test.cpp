/*
 * Pins down the JSON text in which an authorization request is stored: what the writer produces to
 * the character, what the reader accepts and fills in, and how it words a refusal. Writer and
 * reader are checked against a fixed example and against each other, so that a request comes
 * through a write, a read and a second write unchanged. Requests made without a timestamp take it
 * from the manual clock that the fixture installs, which makes that default predictable.
 */
#include "src/authorization/request_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "toolbox/errors.hpp"

namespace dcf::authorization {
namespace {

using namespace std::chrono;

// Compared as text, so member order, the space after each colon and comma, and null for unset
// members all count.
const std::string EXAMPLE =
    R"({"conn_id": 1, "session_id": "3f2a9c0d5e7b1146", "evcc_id": "0a1b2c3d4e5f", )"
    R"("pmt_transaction": null, "ocpp_transaction": null, "rfid_transaction": {"rfid_tag": )"
    R"({"tag_id": "a1b2c3d4", "tag_name": "Workshop card", "reg_timestamp": )"
    R"("2024-05-01T10:20:30", "_datetime_fmt": "%Y-%m-%d %H:%M:%S"}, "start_timestamp": 745.5, )"
    R"("end_timestamp": null}, "whitelisted": false, "timestamp": 712.25})";

// Builds a wall-clock time as midnight of the day plus the time parts. The nullopt leaves the zone
// unset, so the written text carries no offset.
toolbox::DateTime local(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return {local_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us},
          std::nullopt};
}

class RequestText : public ::testing::Test {
 protected:
  // Declared before the scope, since members are built in order and destroyed in reverse: the
  // scope needs the clock when it is built and is gone before it. The second number, 5000.0, is
  // the reading that requests without a timestamp receive.
  platform::ManualClock clock{1'700'000'000.0, 5000.0};
  platform::ScopedClock scope{clock};
};

TEST_F(RequestText, WritesTheStoredForm) {
  AuthRequest request(1, 712.25);
  request.session_id = "3f2a9c0d5e7b1146";
  request.evcc_id = "0a1b2c3d4e5f";
  request.rfid_transaction.emplace(
      rfid::RfidTag("a1b2c3d4", "Workshop card", local(2024, 5, 1, 10, 20, 30)), 745.5);
  request.whitelisted = false;
  EXPECT_EQ(write_auth_request(request), EXAMPLE);
  EXPECT_EQ(read_auth_request(EXAMPLE), request);

  // Given just the connector, the writer still puts out every member, as null where it is unset,
  // and the timestamp is the clock's 5000.0.
  const AuthRequest bare(0);
  EXPECT_EQ(write_auth_request(bare),
            R"({"conn_id": 0, "session_id": null, "evcc_id": null, "pmt_transaction": null, )"
            R"("ocpp_transaction": null, "rfid_transaction": null, "whitelisted": null, )"
            R"("timestamp": 5000.0})");
  EXPECT_EQ(read_auth_request(write_auth_request(bare)), bare);
  // The repr is a separate form from the stored text: None and False in place of null and false, a
  // space in place of the T in the date, and no _datetime_fmt.
  EXPECT_EQ(request.repr(),
            "AuthRequest(conn_id=1, session_id='3f2a9c0d5e7b1146', evcc_id='0a1b2c3d4e5f', "
            "pmt_transaction=None, ocpp_transaction=None, rfid_transaction=RfidTransaction("
            "rfid_tag=RfidTag(tag_id='a1b2c3d4', tag_name='Workshop card', "
            "reg_timestamp=2024-05-01 10:20:30), start_timestamp=745.5, end_timestamp=None), "
            "whitelisted=False, timestamp=712.25)");
}

TEST_F(RequestText, AllThreeBindingsSurviveWriteReadWrite) {
  // The sum is the double 0.30000000000000004, so it survives only if the writer puts out enough
  // digits to read the same double back.
  AuthRequest request(0, 0.1 + 0.2);
  // Empty text has to stay apart from null, or the request read back would not be equal.
  request.session_id = "";
  request.pmt_transaction.emplace(0, 3600, 1e-5, 1e16);
  // The quotes and the backslash must be escaped on writing and restored on reading.
  request.ocpp_transaction.emplace("TAG-\"7\"\\", 4000.0, 4001.125);
  // Both parts of the offset are negative: -5 h and -30 min give -05:30, whereas adding the
  // minutes would give -04:30. The 7 microseconds are written padded to six digits, as .000007.
  rfid::RfidTag card("04a1b2c3d4e5f6", std::nullopt,
                     toolbox::DateTime{local(2024, 2, 29, 23, 59, 59, 7).clock,
                                       toolbox::FixedZone{hours{-5} - minutes{30}, "UTC-05:30"}});
  request.rfid_transaction.emplace(card, 123.0, 124.0);
  request.whitelisted = true;
  const std::string text = write_auth_request(request);
  EXPECT_NE(text.find(R"("reg_timestamp": "2024-02-29T23:59:59.000007-05:30")"), std::string::npos);
  // Very small and very large stamps use an exponent with a sign and two digits, so 1e-5 is
  // written 1e-05 and 1e16 is written 1e+16.
  EXPECT_NE(text.find(R"("start_timestamp": 1e-05, "end_timestamp": 1e+16)"), std::string::npos);
  const AuthRequest back = read_auth_request(text);
  EXPECT_EQ(back, request);
  EXPECT_EQ(write_auth_request(back), text);
}

TEST_F(RequestText, ReaderCases) {
  // Leaves two objects open, the request and the transaction. Each row appends the tag object and
  // the two braces that close them. The tag comes after the start stamp here, the reverse of the
  // written order, so the reader must not depend on order.
  const std::string card_head =
      R"({"conn_id": 0, "rfid_transaction": {"start_timestamp": 7.5, "rfid_tag": )";
  struct Case {
    std::string name;
    std::string text;
    AuthRequest expected;
  };
  const auto with_card = [](std::optional<std::string> tag_name,
                            std::optional<toolbox::DateTime> time) {
    // The rows with a card carry no timestamp of their own, so the expected request has the
    // clock's 5000.0.
    AuthRequest r(0, 5000.0);
    r.rfid_transaction.emplace(rfid::RfidTag("a1", std::move(tag_name), std::move(time)), 7.5);
    return r;
  };
  AuthRequest conn1(1, 5000.0);
  AuthRequest stamped(0, 712.0);
  AuthRequest odd_format = with_card(std::nullopt, std::nullopt);
  odd_format.rfid_transaction->rfid_tag._datetime_fmt = "%d.%m.%Y";
  // The order of the rows matters: the check after the loop takes the non-ASCII row as cases[7],
  // so a row inserted before it shifts that index.
  const std::vector<Case> cases = {
      {"no timestamp reads as now", R"({"conn_id": 1})", conn1},
      {"integral stamp", R"({"conn_id": 0, "timestamp": 712})", stamped},
      {"unknown members dropped", R"({"conn_id": 1, "colour": "red", "pmt_transaction": null})",
       conn1},
      {"a card named like a date stays text",
       card_head + R"({"tag_id": "a1", "tag_name": "2024-05-01"}}})",
       with_card("2024-05-01", std::nullopt)},
      {"an offset",
       card_head + R"({"tag_id": "a1", "reg_timestamp": "2024-05-01T10:20:30+02:00"}}})",
       with_card(std::nullopt, toolbox::DateTime{local(2024, 5, 1, 10, 20, 30).clock,
                                                 toolbox::FixedZone{hours{2}, "UTC+02:00"}})},
      {"microseconds",
       card_head + R"({"tag_id": "a1", "reg_timestamp": "2024-05-01T10:20:30.000250"}}})",
       with_card(std::nullopt, local(2024, 5, 1, 10, 20, 30, 250))},
      {"a date alone is midnight",
       card_head + R"({"tag_id": "a1", "reg_timestamp": "2024-05-01"}}})",
       with_card(std::nullopt, local(2024, 5, 1, 0, 0, 0))},
      {"a non-ASCII name",
       card_head + R"({"tag_id": "a1", "tag_name": "Kl\u00e4ra \ud83d\ude97"}}})",
       with_card("Kl\xc3\xa4ra \xf0\x9f\x9a\x97", std::nullopt)},
      {"the format member is kept",
       card_head + R"({"tag_id": "a1", "_datetime_fmt": "%d.%m.%Y"}}})", odd_format},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_auth_request(c.text), c.expected);
  }
  // The non-ASCII name is written back with escapes of its UTF-16 units.
  EXPECT_NE(write_auth_request(cases[7].expected).find(R"("Kl\u00e4ra \ud83d\ude97")"),
            std::string::npos);
}

TEST_F(RequestText, RefusalsNameTheMember) {
  struct Case {
    std::string text;
    std::string what;  // TypeError text; empty: the JSON reader's ValueError
  };
  // The reader does not convert between types: 1.0 and 1e3 are refused as integers although both
  // are whole, and 1 is refused as a boolean. A nested member is named by its dotted path, and the
  // refused value appears in the repr notation, such as True or 1000.0.
  const std::vector<Case> cases = {
      {R"({"conn_id": 1.0})", "member 'conn_id' must be an integer, not 1.0"},
      {R"({"conn_id": true})", "member 'conn_id' must be an integer, not True"},
      {R"({"session_id": "x"})", "member 'conn_id' is missing"},
      {R"({"conn_id": 0, "evcc_id": 12})", "member 'evcc_id' must be text or null, not 12"},
      {R"({"conn_id": 0, "whitelisted": 1})",
       "member 'whitelisted' must be true, false or null, not 1"},
      {R"({"conn_id": 0, "timestamp": "now"})", "member 'timestamp' must be a number, not 'now'"},
      {R"({"conn_id": 0, "pmt_transaction": {"conn_id": 0}})",
       "member 'pmt_transaction.duration' is missing"},
      {R"({"conn_id": 0, "pmt_transaction": {"conn_id": 0, "duration": 1e3}})",
       "member 'pmt_transaction.duration' must be an integer, not 1000.0"},
      {R"({"conn_id": 0, "ocpp_transaction": [1]})",
       "member 'ocpp_transaction' must be an object or null, not [1]"},
      {R"({"conn_id": 0, "rfid_transaction": {"rfid_tag": null}})",
       "member 'rfid_transaction.rfid_tag' must be an object, not None"},
      {R"({"conn_id": 0, "rfid_transaction": {"rfid_tag": {"tag_id": 1234}}})",
       "member 'rfid_transaction.rfid_tag.tag_id' must be text, not 1234"},
      {R"({"conn_id": 0, "rfid_transaction": {"rfid_tag": {"tag_id": "a", "reg_timestamp": "2024-13-01"}}})",
       "member 'rfid_transaction.rfid_tag.reg_timestamp' must be an ISO 8601 date-time or null, "
       "not '2024-13-01'"},
      {R"([1, 2])", "an authorisation request must be an object, not [1, 2]"},
      {R"({"conn_id": 0)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.what.empty()) {
      // Text cut off in the middle fails while it is parsed, before there is a member to name, so
      // just the exception type is checked.
      EXPECT_THROW(read_auth_request(c.text), ValueError);
      continue;
    }
    try {
      read_auth_request(c.text);
      // Reached when the reader accepts the text; without it a missing refusal would pass
      // unnoticed.
      ADD_FAILURE() << "read";
    } catch (const TypeError& e) {
      EXPECT_EQ(e.what(), c.what);
    }
  }
}

}  // namespace
}  // namespace dcf::authorization
