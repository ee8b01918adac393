/*
 * Drives a FrameBacklog through scripted adds and takes, then checks its log output and its reset.
 * Each script runs in order on a backlog of its own, and one payload byte marks a frame, so a take
 * shows which of several frames with equal ids came out. A take removes what it returns, so later
 * steps depend on earlier ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/evse/framing/framebacklog.hpp"
#include "tests/fixtures/log_capture.hpp"

namespace dcf::evse::framing {
namespace {

// A frame under (mod, sub, req) whose one payload byte tells it apart from others of that key.
Frame frame(int mod, int sub, int req, int mark) {
  // The length bytes 0x00 0x01 cover just the mark, and the checksum byte stays 0x00, which
  // switches the check off. The casts keep the low byte, so ids and marks must lie in 0 to 255.
  return Frame(Bytes{0xC0, static_cast<std::uint8_t>(mod), static_cast<std::uint8_t>(sub),
                     static_cast<std::uint8_t>(req), 0x00, 0x01, static_cast<std::uint8_t>(mark),
                     0x00, 0xC1});
}

struct Step {
  // 'a': add frame(mod, sub, req, mark); 't': take with the filters and expect `mark` (-1: none).
  char op;
  int mod = 0;
  int sub = 0;
  int req = 0;
  int mark = 0;
  // A default filter passes every value, unlike IdFilter::empty(), which passes none.
  IdFilter filter_req{};
  IdFilter filter_mod{};
  IdFilter filter_sub{};
};

Step add(int mod, int sub, int req, int mark) {
  return {'a', mod, sub, req, mark};
}
// The filters come in the order req, mod, sub, as get_matching_frame takes them.
Step take(int mark, IdFilter req = {}, IdFilter mod = {}, IdFilter sub = {}) {
  return {'t', 0, 0, 0, mark, req, mod, sub};
}

// The out-of-range row files ids of 0 because 256 and -256 both become 0 when cut to a byte and
// would then match. In the row that files a key again, key 1 leaves with mark 1 and returns with
// mark 3 behind key 2, so mark 2 comes out first.
TEST(FrameBacklog, OrderAndMatching) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a second frame of a key replaces the first in its place",
       {add(1, 1, 1, 1), add(2, 2, 2, 2), add(1, 1, 1, 3), take(3), take(2), take(-1)}},
      {"oldest first", {add(1, 1, 1, 1), add(2, 2, 2, 2), take(1), take(2), take(-1)}},
      {"a key filed again after its take goes to the end",
       {add(1, 1, 1, 1), add(2, 2, 2, 2), take(1, {1}), add(1, 1, 1, 3), take(2), take(3)}},
      {"an empty filter passes nothing and removes nothing",
       {add(1, 1, 1, 1), take(-1, IdFilter::empty()), take(-1, {}, {}, IdFilter::empty()),
        take(1)}},
      {"a filter of several values",
       {add(0x27, 0x80, 5, 1), add(0x10, 0x81, 6, 2), take(2, {}, {0x10, 0x11}),
        take(1, {4, 5}, {0x26, 0x27}, {0x80})}},
      {"values outside 0 to 255 never match",
       {add(0, 0, 0, 1), take(-1, {256}), take(-1, {-256}), take(-1, {}, {-1, 0x100}), take(1)}},
      {"two of three filters are not enough",
       {add(0x27, 0x80, 5, 1), take(-1, {5}, {0x27}, {0x81}), take(-1, {6}, {0x27}, {0x80}),
        take(-1, {5}, {0x28}, {0x80}), take(1, {5}, {0x27}, {0x80})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameBacklog backlog;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.op == 'a') {
        backlog.add_to_backlog(frame(s.mod, s.sub, s.req, s.mark));
        continue;
      }
      const std::optional<Frame> got =
          backlog.get_matching_frame(s.filter_req, s.filter_mod, s.filter_sub);
      if (s.mark < 0) {
        EXPECT_FALSE(got.has_value()) << "step " << i;
      } else if (!got) {
        // Reported without touching the empty optional, and the remaining steps still run.
        ADD_FAILURE() << "step " << i << ": no frame";
      } else {
        EXPECT_EQ(got->payload()[0], s.mark) << "step " << i;
      }
    }
  }
}

TEST(FrameBacklog, ListingOnlyWithDebug) {
  FrameBacklog backlog;
  {
    dcf::testing::LogCapture quiet("FrameBacklog", dcf::log::INFO);
    // Filed silently but kept: it is entry (0) of the listing below.
    backlog.add_to_backlog(frame(0x27, 0x80, 255, 1));
    EXPECT_TRUE(quiet.messages().empty());
  }
  dcf::testing::LogCapture capture("FrameBacklog", dcf::log::DEBUG);
  backlog.add_to_backlog(frame(0x10, 0x41, 1, 2));
  // Two messages, as the whole listing is one. Its line breaks sit in ordinary literals because a
  // raw literal would keep \n as two characters.
  const std::vector<std::string> expected = {
      R"(Adding frame mod_id: 0x10, sub_id: 0x41, req_id: 1, payload: b'\x02' to backlog)",
      "Frame backlog:\n"
      R"((0) mod_id: 0x27, sub_id: 0x80, req_id: 255, payload: b'\x01')"
      "\n"
      R"((1) mod_id: 0x10, sub_id: 0x41, req_id: 1, payload: b'\x02')",
  };
  EXPECT_EQ(capture.messages(), expected);
}

TEST(FrameBacklog, ResetAndEmptyListing) {
  FrameBacklog backlog;
  dcf::testing::LogCapture capture("FrameBacklog", dcf::log::DEBUG);
  backlog.reset();
  // An empty backlog prints the heading alone, with no line break after it.
  backlog.print();
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Clearing frame backlog ...", "Frame backlog:"}));
  backlog.add_to_backlog(frame(1, 1, 1, 1));
  backlog.reset();
  EXPECT_FALSE(backlog.get_matching_frame({}, {}, {}).has_value());
  int visited = 0;
  backlog.for_each([&](const Frame&) { ++visited; });
  EXPECT_EQ(visited, 0);
}

}  // namespace
}  // namespace dcf::evse::framing
