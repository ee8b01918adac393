// The run checker on small hand-written runs: a sound one, and one for each way a run goes wrong.
#include "tests/app/ocpp_record_checker.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using dcf::toolbox::Json;
using dcf::toolbox::parse_json;
using namespace dcf::testing::ocpp_check;

// Each event made here gets the time 1.0, so a case that depends on timing has to overwrite "t".
// The frame is stored as a string, not as parsed JSON, which is what lets the faults edit it by
// text replacement.
Json event(int conn, const std::string& kind, const std::string& text) {
  return Json{{"t", 1.0}, {"conn", conn}, {"event", kind}, {"text", text}};
}

// The start carries no transaction id; 7 comes only with the central system's answer. The faults
// below rely on the exact spelling of these frames, on meterStart 100 and on the start time
// 10:00:00.
constexpr const char* START =
    R"([2,"s1","StartTransaction",{"connectorId":1,"idTag":"T","meterStart":100,"timestamp":"2026-01-01T10:00:00Z"}])";
constexpr const char* STOP =
    R"([2,"p1","StopTransaction",{"transactionId":7,"meterStop":150,"timestamp":"2026-01-01T10:00:20Z","reason":"PowerLoss"}])";

// A transaction started online, its meter values, a kill, and its PowerLoss stop resent once
// because the first answer went with the connection.
RunEnd sound_run() {
  // The faults address these events by index: 1 is the start, 3 the meter values, 10 the stop, 11
  // its first answer and 12 the resend. An event inserted in between shifts them, so additions
  // belong at the end.
  RunEnd run;
  run.record = {
      Json{{"t", 0.5}, {"conn", 1}, {"event", "open"}, {"path", "/CP_1"}},
      event(1, "in", START),
      event(1, "out", R"([3,"s1",{"transactionId":7,"idTagInfo":{"status":"Accepted"}}])"),
      event(1, "in",
            R"([2,"m1","MeterValues",{"connectorId":1,"transactionId":7,"meterValue":[]}])"),
      event(1, "out", R"([3,"m1",{}])"),
      event(1, "in", R"([2,"h1","Heartbeat",{}])"),
      event(1, "out", R"([3,"h1",{"currentTime":"2026-01-01T10:00:05Z"}])"),
      Json{{"t", 2.0}, {"conn", 1}, {"event", "close"}, {"by", "client"}},
      event(2, "in", R"([2,"h2","Heartbeat",{}])"),
      event(2, "out", R"([3,"h2",{"currentTime":"2026-01-01T10:00:05Z"}])"),
      event(2, "in", STOP),
      event(2, "out", R"([3,"p1",{}])"),
      event(3, "in", std::string(STOP).replace(4, 2, "p2")),
      event(3, "out", R"([3,"p2",{}])"),
  };
  // This flag is what makes the resend legitimate. Once it is erased, the same record breaks
  // no_double unless a kill close to the answer explains the second stop.
  run.record[11]["delivered"] = false;
  // The saved charge pairs with the StartTransaction by its start time, although the two write it
  // differently: a space and no zone here, "T" and "Z" in the frame.
  run.saved_charges = {parse_json(R"({"start": "2026-01-01 10:00:00", "session_id": "ab"})")};
  // The cut transaction's last_alive equals the timestamp of its PowerLoss stop, and its end is
  // null, so no end was announced that the stop would have to match.
  run.cut = {{1, parse_json(R"({"id_tag": "T", "start": "2026-01-01T10:00:00Z",
      "last_alive": "2026-01-01T10:00:20Z", "transaction_id": 7, "end": null, "reason": null})")}};
  return run;
}

void replace_text(RunEnd& run, std::size_t line, const std::string& from, const std::string& to) {
  std::string text = run.record.at(line)["text"].get<std::string>();
  // Only the first occurrence is replaced. If `from` is missing, find gives npos and replace
  // throws std::out_of_range, so a fault that no longer fits its frame fails the test instead of
  // leaving the run sound.
  text.replace(text.find(from), from.size(), to);
  run.record.at(line)["text"] = text;
}

// The same change in both copies of the stop (they stay one resent call).
void replace_in_stops(RunEnd& run, const std::string& from, const std::string& to) {
  replace_text(run, 10, from, to);
  replace_text(run, 12, from, to);
}

// The stop's first answer delivered at 2 s, its resend received at 9 s, the kill's signal at
// `signalled` and the program gone 0.2 s later.
void killed_around_the_stop_answer(RunEnd& run, double signalled) {
  run.record[11].erase("delivered");
  run.record[11]["t"] = 2.0;
  run.record[12]["t"] = 9.0;
  // With the answer at 2.0 s, a signal at 1.9 (gone at 2.1) or at 2.5 excuses the resend. A signal
  // at 1.5 does not, as the program is gone at 1.7, before the answer; nor does one at 8.0, six
  // seconds after it.
  run.kills = {{signalled, signalled + 0.2}};
}

// The killed program found gone at 16 s of the record (10:00:20 by the central system's
// clock), the transaction's meter values sampled at `at`.
void cut_meter_values_sampled_at(RunEnd& run, const std::string& at) {
  // The heartbeat answers tie the two clocks together: 10:00:05 at 1.0 s, so 16.0 s is 10:00:20. A
  // sample at 10:00:21 is then too late and one at 10:00:19 is fine.
  run.cut.front().gone = 16.0;
  replace_text(run, 3, R"("meterValue":[])",
               R"("meterValue":[{"timestamp":"2026-01-01T)" + at + R"(","sampledValue":[]}])");
}

// Reduces the violations to the distinct rules broken, so a case need not know how many times a
// rule was reported or in which order.
std::set<Rule> rules(const std::vector<Violation>& found) {
  std::set<Rule> out;
  for (const Violation& violation : found) {
    out.insert(violation.rule);
  }
  return out;
}

TEST(OcppRecordChecker, ASoundRunKeepsEveryRule) {
  // Comparing the description with an empty string, rather than testing for an empty list, makes a
  // failure print the violations themselves.
  EXPECT_EQ(describe(check(sound_run())), "");
}

TEST(OcppRecordChecker, EachFaultBreaksItsRule) {
  struct Case {
    const char* name;
    std::function<void(RunEnd&)> fault;
    std::set<Rule> broken;
    const char* frame;  // a frame the report must name
  };
  const std::vector<Case> cases = {
      {"the stop lost",
       [](RunEnd& run) { run.record.resize(10); },
       {Rule::one_stop_per_id, Rule::power_loss_stop},
       R"("s1","StartTransaction")"},
      {"the stop naming -1",
       [](RunEnd& run) {
         // Keeps events 0 to 11 and so drops the resend; otherwise a correct stop for transaction
         // 7 would remain beside the one naming -1.
         run.record.resize(12);
         replace_text(run, 10, "\"transactionId\":7", "\"transactionId\":-1");
       },
       {Rule::one_stop_per_id, Rule::power_loss_stop},
       R"("transactionId":-1)"},
      {"meter values naming an id never given",
       [](RunEnd& run) { replace_text(run, 3, "\"transactionId\":7", "\"transactionId\":8"); },
       {Rule::one_stop_per_id},
       R"("m1","MeterValues")"},
      {"meter values without id sampled after the id arrived",
       [](RunEnd& run) {
         // The id arrived at 1.0 s, which is 10:00:05 by the heartbeat answer. A sample at
         // 10:00:15 is ten seconds later and should have carried the id, while the 10:00:03 of the
         // offline case comes before it.
         replace_text(run, 3, R"("transactionId":7,"meterValue":[])",
                      R"("meterValue":[{"timestamp":"2026-01-01T10:00:15Z","sampledValue":[]}])");
       },
       {Rule::one_stop_per_id},
       R"("m1","MeterValues")"},
      {"meter values without id sampled after the id arrived, the wall clock stepped then",
       [](RunEnd& run) {
         // The same late sample as in the case above, but now two answers only 0.1 s apart tell
         // times 65 s apart, and no violation is expected. The extra answer goes at the end,
         // despite its earlier time, so the indices stay valid.
         replace_text(run, 3, R"("transactionId":7,"meterValue":[])",
                      R"("meterValue":[{"timestamp":"2026-01-01T10:00:15Z","sampledValue":[]}])");
         // An answer just before the start's tells a wall clock a minute behind.
         run.record.push_back(Json{{"t", 0.9},
                                   {"conn", 1},
                                   {"event", "out"},
                                   {"text", R"([3,"x1",{"currentTime":"2026-01-01T09:59:00Z"}])"}});
       },
       {},
       ""},
      {"meter values without id sampled before it arrived (queued offline)",
       [](RunEnd& run) {
         replace_text(run, 3, R"("transactionId":7,"meterValue":[])",
                      R"("meterValue":[{"timestamp":"2026-01-01T10:00:03Z","sampledValue":[]}])");
       },
       {},
       ""},
      {"a second, different stop",
       [](RunEnd& run) { replace_text(run, 12, "\"meterStop\":150", "\"meterStop\":151"); },
       {Rule::one_stop_per_id},
       R"("p2","StopTransaction")"},
      {"a charge saved without its start",
       [](RunEnd& run) {
         // There are now two saved charges but still one start, so the 11:00:00 charge has none.
         run.saved_charges.push_back(parse_json(R"({"start": "2026-01-01 11:00:00"})"));
       },
       {Rule::one_start_per_charge},
       R"("s1","StartTransaction")"},
      {"a start for a charge never saved",
       [](RunEnd& run) { run.saved_charges.clear(); },
       {Rule::one_start_per_charge},
       R"("s1","StartTransaction")"},
      {"a stop resent after its answer arrived, the station killed long after",
       [](RunEnd& run) { killed_around_the_stop_answer(run, 8.0); },
       {Rule::no_double},
       R"("p2","StopTransaction")"},
      {"a stop resent after the station was killed as its answer arrived",
       [](RunEnd& run) { killed_around_the_stop_answer(run, 2.5); },
       {},
       ""},
      {"a stop resent after the kill's signal went just before its answer was written",
       [](RunEnd& run) { killed_around_the_stop_answer(run, 1.9); },
       {},
       ""},
      {"a stop resent after its answer arrived, the station killed and gone before",
       [](RunEnd& run) { killed_around_the_stop_answer(run, 1.5); },
       {Rule::no_double},
       R"("p2","StopTransaction")"},
      {"a stop resent after its answer arrived",
       [](RunEnd& run) { run.record[11].erase("delivered"); },
       {Rule::no_double},
       R"("p2","StopTransaction")"},
      {"meter values of the cut transaction sampled after the killed program was gone",
       [](RunEnd& run) { cut_meter_values_sampled_at(run, "10:00:21Z"); },
       {Rule::power_loss_stop},
       R"("m1","MeterValues")"},
      {"meter values of the cut transaction sampled before the kill",
       [](RunEnd& run) { cut_meter_values_sampled_at(run, "10:00:19Z"); },
       {},
       ""},
      {"the cut transaction stopped as Local",
       [](RunEnd& run) { replace_in_stops(run, "PowerLoss", "Local"); },
       {Rule::power_loss_stop},
       R"("reason":"Local")"},
      {"the cut transaction's meterStop below its start",
       [](RunEnd& run) { replace_in_stops(run, "\"meterStop\":150", "\"meterStop\":99"); },
       {Rule::power_loss_stop},
       R"("meterStop":99)"},
      {"the cut transaction stopped at the restart's time",
       [](RunEnd& run) { replace_in_stops(run, "10:00:20Z", "10:00:31Z"); },
       {Rule::power_loss_stop},
       "10:00:31Z"},
      {"the cut transaction stopped at the last moment the station kept of its charge",
       [](RunEnd& run) { replace_in_stops(run, "10:00:20Z", "10:00:19Z"); },
       {},
       ""},
      {"the cut transaction stopped before its start",
       [](RunEnd& run) { replace_in_stops(run, "10:00:20Z", "09:59:59Z"); },
       {Rule::power_loss_stop},
       "09:59:59Z"},
      {"the cut transaction stopped elsewhere than at the end announced before the cut",
       [](RunEnd& run) { run.cut.at(0).record["end"] = "2026-01-01T10:00:18Z"; },
       {Rule::power_loss_stop},
       "10:00:20Z"},
      {"an offline start never sent",
       [](RunEnd& run) {
         // No start at 10:05:00 is in the record and the transaction never got an id. With no
         // frame to point at, the expected text is empty.
         run.cut.push_back({1, parse_json(R"({"id_tag": "T", "start": "2026-01-01T10:05:00Z",
             "last_alive": "2026-01-01T10:05:10Z", "transaction_id": null})")});
       },
       {Rule::power_loss_stop},
       ""},
      {"a call left queued",
       [](RunEnd& run) { run.outbound_queue["000042"] = R"({"type": "MeterValuesPayload"})"; },
       {Rule::queue_drained},
       "000042: "},
      {"a call set aside though nothing was refused",
       [](RunEnd& run) { run.dead_letters["000043"] = R"({"reason": "tries"})"; },
       {Rule::queue_drained},
       "000043: "},
  };
  for (const Case& row : cases) {
    // Each row damages a fresh copy, so faults never add up.
    RunEnd run = sound_run();
    row.fault(run);
    const std::vector<Violation> found = check(run);
    // The sets must be equal, so a fault that also trips a rule not listed for it fails its row.
    EXPECT_EQ(rules(found), row.broken) << row.name << "\n" << describe(found);
    // An empty `frame` is found at position 0 of any text, so rows without one pass this check.
    EXPECT_NE(describe(found).find(row.frame), std::string::npos) << row.name << "\n"
                                                                  << describe(found);
  }
}

TEST(OcppRecordChecker, CallsSetAsideAreAllowedWhereTheCentralSystemRefused) {
  RunEnd run = sound_run();
  // The same set-aside call breaks queue_drained in the table above; only the cleared
  // refused_nothing makes it acceptable here.
  run.dead_letters["000043"] = R"({"reason": "tries"})";
  run.refused_nothing = false;
  EXPECT_EQ(describe(check(run)), "");
}

}  // namespace
