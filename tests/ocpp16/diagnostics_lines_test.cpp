// The scrubbing of a log line and the reading of its time stamp, as the diagnostics job applies
// them to every line it copies.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ocpp16/ocpp16_profiles/diagnostics_uploader.hpp"

namespace dcf::ocpp16 {
namespace {

const std::string OMITTED = "\nLINE OMITTED FOR DATA PROTECTION\n";

TEST(DiagnosticsLines, ScrubbingTable) {
  struct Case {
    std::string line;
    std::string scrubbed;
  };
  const std::vector<Case> cases = {
      {"2024-03-05 14:07:09,250 [INFO][OCPP]: plain\n",
       "2024-03-05 14:07:09,250 [INFO][OCPP]: plain\n"},
      // Colour codes go, and nothing else: bracketed numbers, the process id's included.
      {"\x1b[1;31mred\x1b[0m\n", "red\n"},
      {"a \x1b[32mgreen\x1b[39m b\n", "a green b\n"},
      {"\x1b[1;31m[24][ERROR]\x1b[m[Net]: x\n", "[24][ERROR][Net]: x\n"},
      {"year [2024] done\n", "year [2024] done\n"},
      {"[1m;x [12;34m [5;m [;1m [x1]\n", "[1m;x [12;34m [5;m [;1m [x1]\n"},
      // An ESC that begins no colour code stays.
      {"erase \x1b[K here \x1b\n", "erase \x1b[K here \x1b\n"},
      // Secrets are masked as the log masks them.
      {"wifi password=hunter2 ok\n", "wifi password=*** ok\n"},
      {"to ftp://station:pw@host/x\n", "to ftp://station:***@host/x\n"},
      {"\x1b[33mtoken: abc\x1b[0m\n", "token: ***\n"},
      // The blacklist, looked for with the ESC characters left out; case counts.
      {"conn=HostName=x;SharedAccessKey=abc\n", OMITTED},
      {"card ************ read\n", OMITTED},
      {"card *********** read\n", "card *********** read\n"},
      {"[Tp\x1bv] payment\n", OMITTED},
      {"<pedido>1</pedido>", OMITTED},
      {"AUT. 123\n", OMITTED},
      {"sharedaccesskey and Sastoken are lower case\n",
       "sharedaccesskey and Sastoken are lower case\n"},
      {"sastoken=abc\n", OMITTED},
      // Traceback lines keep their text.
      {"Traceback (most recent call last):\n", "Traceback (most recent call last):\n"},
      {"  File \"x.py\", line 3, in <module>\n", "  File \"x.py\", line 3, in <module>\n"},
      // Bytes that are not UTF-8: one replacement character per malformed piece.
      {"card \xff\xfe name\n", "card \xEF\xBF\xBD\xEF\xBF\xBD name\n"},
      {"cut \xE2\x82 end\n", "cut \xEF\xBF\xBD end\n"},
      {"over \xC0\xAF long\n", "over \xEF\xBF\xBD\xEF\xBF\xBD long\n"},
      {"ok \xC3\xA9t\xC3\xA9\n", "ok \xC3\xA9t\xC3\xA9\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiagnosticsUploader::_process_line(c.line), c.scrubbed) << c.line;
  }
}

TEST(DiagnosticsLines, TimeStampTable) {
  using std::chrono::local_days;
  using std::chrono::milliseconds;
  using namespace std::chrono;
  const auto at = [](int h, int m, int s, int ms) {
    return local_days{year{2024} / 3 / 5} + hours{h} + minutes{m} + seconds{s} + milliseconds{ms};
  };
  struct Case {
    std::string line;
    std::optional<local_time<microseconds>> stamp;
  };
  const std::vector<Case> cases = {
      {"2024-03-05 14:07:09,250 [INFO][OCPP_ChargePoint]: text\n", at(14, 7, 9, 250)},
      {"2024-03-05 14:07:09,250\n", at(14, 7, 9, 250)},
      {"2024-03-05 14:07:09 [DEBUG]\n", at(14, 7, 9, 0)},
      {"2024-03-05  14:07:09,250 two spaces\n", std::nullopt},
      {"Traceback (most recent call last):\n", std::nullopt},
      {"  File \"x.py\", line 3\n", std::nullopt},
      {" 2024-03-05 14:07:09,250 leading space\n", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
      {OMITTED, std::nullopt},
      {"2024-03-05\n", std::nullopt},
      {"2024-13-05 14:07:09,250 bad month\n", std::nullopt},
      {"ValueError: no valid date format found\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto stamp = DiagnosticsUploader::_get_timestamp_from_log_line(c.line);
    ASSERT_EQ(stamp.has_value(), c.stamp.has_value()) << c.line;
    if (stamp) {
      EXPECT_FALSE(stamp->aware()) << c.line;
      EXPECT_EQ(stamp->clock, *c.stamp) << c.line;
    }
  }
}

}  // namespace
}  // namespace dcf::ocpp16
