#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/formatter.hpp"
#include "log/logger.hpp"
#include "platform/clock.hpp"
#include "platform/errors.hpp"

namespace dcf::log {
namespace {

// Runs a test in UTC, so that golden time stamps do not depend on the machine.
class FormatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    _old_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (_old_tz) {
      ::setenv("TZ", _old_tz->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // 2024-05-01 13:45:10.042 UTC, pid 4242, line 77 of /src/evse/charger.cpp
  static LogRecord record(int level, std::string_view message) {
    return LogRecord{"Charger",      level, message, std::source_location::current(),
                     1714571110.042, 4242};
  }
  std::optional<std::string> _old_tz;
};

TEST_F(FormatterTest, ProductionAndDevelopmentLines) {
  const LogRecord r = record(INFO, "Charging started");
  EXPECT_EQ(CustomFormatter("%(asctime)s [%(levelname)s][%(name)s]: %(message)s").format(r),
            "2024-05-01 13:45:10,042 [INFO][Charger]: Charging started");
  std::string expected = "2024-05-01 13:45:10,042 [4242][INFO][Charger][(formatter_test.cpp:" +
                         std::to_string(r.location.line()) + ")]: Charging started";
  EXPECT_EQ(CustomFormatter("%(asctime)s [%(process)d][%(levelname)s][%(name)s][(%(filename)s:%("
                            "lineno)d)]: %(message)s")
                .format(r),
            expected);
}

TEST_F(FormatterTest, MillisecondsAreZeroPadded) {
  LogRecord r = record(INFO, "x");
  r.created = 1714571110.0;
  EXPECT_EQ(format_asctime(r.created), "2024-05-01 13:45:10,000");
  EXPECT_EQ(format_asctime(1714571110.999), "2024-05-01 13:45:10,999");
  EXPECT_EQ(format_asctime(1714571111.005), "2024-05-01 13:45:11,005");
}

// The clock of a board whose wall time cannot be read (a time beyond what its time type holds).
class UnreadableClock final : public platform::Clock {
 public:
  std::chrono::system_clock::time_point system_now() override {
    throw OSError(EOVERFLOW,
                  "The wall clock cannot be read: Value too large for defined data type");
  }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::nanoseconds) override {}
};

// The lines of a logger, as the console writes them.
class LineSink final : public Handler {
 public:
  void handle(const LogRecord& record) noexcept override {
    lines.push_back(
        CustomFormatter("%(asctime)s [%(levelname)s][%(name)s]: %(message)s").format(record));
  }
  std::vector<std::string> lines;
};

// A wall clock that cannot be read never ends the process: the line is written without its time.
TEST_F(FormatterTest, ALineWhoseClockCannotBeReadHasNoTime) {
  Logger logger("Charger", INFO);
  const auto sink = std::make_shared<LineSink>();
  logger.add_handler(sink);
  UnreadableClock unreadable;
  {
    const platform::ScopedClock scoped(unreadable);
    logger.info("Charging started");
    logger.exception_described("Charge failed", "ValueError: bad");
  }
  logger.info("Charging stopped");
  ASSERT_EQ(sink->lines.size(), 3U);
  EXPECT_EQ(sink->lines[0], " [INFO][Charger]: Charging started");
  EXPECT_EQ(sink->lines[1].substr(0, 30), " [ERROR][Charger]: Charge fail");
  EXPECT_EQ(sink->lines[2].find(" [INFO][Charger]: Charging stopped"), 23U) << sink->lines[2];
}

TEST_F(FormatterTest, ColourByLevelWrapsTheWholeLine) {
  struct Case {
    int level;
    std::string_view colour;
  };
  const Case cases[] = {
      {-5, CustomFormatter::GREY},   {0, CustomFormatter::GREY},   {10, CustomFormatter::GREY},
      {15, CustomFormatter::GREEN},  {20, CustomFormatter::GREEN}, {25, CustomFormatter::YELLOW},
      {30, CustomFormatter::YELLOW}, {35, CustomFormatter::RED},   {40, CustomFormatter::RED},
      {45, CustomFormatter::CYAN},   {50, CustomFormatter::CYAN},  {99, CustomFormatter::CYAN}};
  CustomFormatter coloured("%(name)s: %(message)s", true);
  CustomFormatter plain("%(name)s: %(message)s", false);
  for (const Case& c : cases) {
    EXPECT_EQ(coloured.format(record(c.level, "m")),
              std::string(c.colour) + "Charger: m" + "\x1b[0m")
        << c.level;
    EXPECT_EQ(coloured.get_format(c.level),
              std::string(c.colour) + "%(name)s: %(message)s" + "\x1b[0m");
    EXPECT_EQ(plain.format(record(c.level, "m")), "Charger: m");
    EXPECT_EQ(plain.get_format(c.level), "%(name)s: %(message)s");
  }
}

TEST_F(FormatterTest, ExceptionTextFollowsUncolouredAfterTheReset) {
  std::string message = "Failed\nRuntimeError: boom";
  LogRecord r = record(ERROR, message);
  r.exc_text = std::string_view(message).substr(7);
  EXPECT_EQ(CustomFormatter("[%(levelname)s] %(message)s", true).format(r),
            "\x1b[0;31m[ERROR] Failed\x1b[0m\nRuntimeError: boom");
  EXPECT_EQ(CustomFormatter("[%(levelname)s] %(message)s").format(r),
            "[ERROR] Failed\nRuntimeError: boom");
}

// Text from outside can never start a line of its own or drive a terminal: every control
// character and line break of a message is written as an escape, and so is each exception text of a
// trace, whose own line breaks stay.
TEST_F(FormatterTest, ControlCharactersOfTheTextAreEscaped) {
  const struct {
    std::string message;
    std::string line;
  } cases[] = {
      {"Card Alice\n2024-05-01 13:45:10,042 [INFO][Charger]: forged",
       "[INFO] Card Alice\\n2024-05-01 13:45:10,042 [INFO][Charger]: forged"},
      {std::string("id a1b2\0tail", 12), "[INFO] id a1b2\\x00tail"},
      {"\r\t\x1b[31m\x7f", "[INFO] \\r\\t\\x1b[31m\\x7f"},
      {"next line \xc2\x85 and \xc2\x9f", "[INFO] next line \\u0085 and \\u009f"},
      // The line and paragraph separators end a line in viewers and JSON-reading tools.
      {"card \xe2\x80\xa8"
       "forged\xe2\x80\xa9 \xe2\x80\xaa",
       "[INFO] card \\u2028forged\\u2029 \xe2\x80\xaa"},
      {"cut \xe2\x80", "[INFO] cut \xe2\x80"},  // a separator cut short is no separator
      {"caf\xc3\xa9 \xc2\xa0 \xff", "[INFO] caf\xc3\xa9 \xc2\xa0 \xff"},  // left as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CustomFormatter("[%(levelname)s] %(message)s").format(record(INFO, c.message)),
              c.line)
        << c.message;
  }
  try {
    try {
      throw std::runtime_error("inner\nforged");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer\rtext"));
    }
  } catch (...) {
    const std::string trace = describe_current_exception();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1) << trace;
    EXPECT_NE(trace.find(": outer\\rtext\nCaused by: std::runtime_error: inner\\nforged"),
              std::string::npos)
        << trace;
  }
}

TEST_F(FormatterTest, TemplateEdgeCases) {
  EXPECT_EQ(CustomFormatter("100%% %(levelname)s").format(record(55, "x")), "100% Level 55");
  EXPECT_EQ(CustomFormatter("no fields").format(record(INFO, "x")), "no fields");
  for (const char* bad : {"%(nope)s", "%(name)", "%(name)x", "50% off", "%s"}) {
    EXPECT_THROW(CustomFormatter{bad}, std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace dcf::log
