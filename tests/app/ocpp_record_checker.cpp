#include "tests/app/ocpp_record_checker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "tests/app/station_namespace.hpp"

namespace dcf::testing::ocpp_check {

std::optional<double> utc_seconds(const std::string& text) {
  std::tm parts{};
  double seconds = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &seconds) != 6) {
    return std::nullopt;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<double>(::timegm(&parts)) + seconds;
}

namespace {

using toolbox::Json;

// The calls whose loss or double would change what the central system bills.
const std::set<std::string> TRANSACTION_ACTIONS = {"StartTransaction", "StopTransaction",
                                                   "MeterValues"};

// One call the station sent, as the central system received it.
struct Received {
  double t;  // CLOCK_MONOTONIC s of its arrival
  std::int64_t conn;
  std::string id;
  std::string action;
  Json payload;
  std::string line;  // "conn <n> in: <text>"
  // The central system's answer, when it wrote one.
  std::optional<Json> answer;
  std::string answer_line;
  bool answer_delivered = false;  // written before the connection went
  double answer_t = 0;            // CLOCK_MONOTONIC s of the answer

  std::vector<std::string> frames() const {
    std::vector<std::string> lines = {line};
    if (answer) {
      lines.push_back(answer_line + (answer_delivered ? "" : " (not delivered)"));
    }
    return lines;
  }
};

// One call as the station made it: every copy received of the same content, oldest first.
struct Call {
  std::string action;
  Json payload;
  std::vector<const Received*> copies;

  std::vector<std::string> frames() const {
    std::vector<std::string> lines;
    for (const Received* copy : copies) {
      for (std::string& line : copy->frames()) {
        lines.push_back(std::move(line));
      }
    }
    return lines;
  }
  // The transaction id of the newest answer that reached the station.
  std::optional<std::int64_t> delivered_id() const {
    for (auto copy = copies.rbegin(); copy != copies.rend(); ++copy) {
      if ((*copy)->answer_delivered) {
        return answered_id(**copy);
      }
    }
    return std::nullopt;
  }
  static std::optional<std::int64_t> answered_id(const Received& copy) {
    if (!copy.answer || copy.answer->at(0) != 3) {
      return std::nullopt;
    }
    const Json& payload = copy.answer->at(2);
    if (!payload.is_object() || !payload.contains("transactionId") ||
        !payload["transactionId"].is_number_integer()) {
      return std::nullopt;
    }
    return payload["transactionId"].get<std::int64_t>();
  }
};

std::optional<std::int64_t> integer(const Json& payload, const char* member) {
  if (payload.is_object() && payload.contains(member) && payload[member].is_number_integer()) {
    return payload[member].get<std::int64_t>();
  }
  return std::nullopt;
}

std::string text(const Json& payload, const char* member) {
  if (payload.is_object() && payload.contains(member) && payload[member].is_string()) {
    return payload[member].get<std::string>();
  }
  return "";
}

// The central system's wall clock against the record's: wall time minus record time, from the
// answers that carry its current time. The wall clock may be stepped while the record's runs on
// (a long run sees that), so each instant is judged by the answers nearest before and after it.
class WallClock {
 public:
  explicit WallClock(const std::vector<Json>& record) {
    for (const Json& event : record) {
      if (text(event, "event") != "out") {
        continue;
      }
      const std::optional<Json> frame = toolbox::try_parse_json(text(event, "text"));
      if (frame && frame->is_array() && frame->size() == 3 && frame->at(0) == 3) {
        if (const auto now = utc_seconds(text(frame->at(2), "currentTime"))) {
          const double t = event.value("t", 0.0);
          _marks.emplace_back(t, *now - t);
        }
      }
    }
    std::stable_sort(_marks.begin(), _marks.end());
  }

  // The wall time of record time `t`; none when no answer tells it, or when the answers around
  // `t` disagree (the wall clock was stepped in between).
  std::optional<double> wall(double t) const {
    constexpr double AGREE_S = 0.5;
    const auto after = std::lower_bound(_marks.begin(), _marks.end(), std::pair{t, -1e300});
    const auto before = after == _marks.begin() ? _marks.end() : std::prev(after);
    if (before == _marks.end() && after == _marks.end()) {
      return std::nullopt;
    }
    if (before != _marks.end() && after != _marks.end() &&
        std::abs(before->second - after->second) > AGREE_S) {
      return std::nullopt;
    }
    return t + (before != _marks.end() ? before->second : after->second);
  }

 private:
  std::vector<std::pair<double, double>> _marks;  // record time, wall minus record
};

// The station's calls in the record, and the answers to them.
std::vector<Received> received_calls(const std::vector<Json>& record) {
  std::vector<Received> calls;
  std::map<std::pair<std::int64_t, std::string>, std::size_t> by_id;  // (conn, id) -> index
  for (const Json& event : record) {
    const std::string kind = text(event, "event");
    if ((kind != "in" && kind != "out") || !event.contains("text")) {
      continue;
    }
    const std::int64_t conn = integer(event, "conn").value_or(0);
    const std::string frame_text = text(event, "text");
    const std::optional<Json> frame = toolbox::try_parse_json(frame_text);
    if (!frame || !frame->is_array() || frame->size() < 3 || !frame->at(1).is_string()) {
      continue;
    }
    const std::string line = "conn " + std::to_string(conn) + " " + kind + ": " + frame_text;
    const std::string id = frame->at(1).get<std::string>();
    if (kind == "in" && frame->at(0) == 2 && frame->size() == 4 && frame->at(2).is_string()) {
      by_id[{conn, id}] = calls.size();
      calls.push_back(Received{event.value("t", 0.0), conn, id, frame->at(2).get<std::string>(),
                               frame->at(3), line});
    } else if (kind == "out" && (frame->at(0) == 3 || frame->at(0) == 4)) {
      const auto found = by_id.find({conn, id});
      if (found != by_id.end()) {
        Received& call = calls[found->second];
        call.answer = *frame;
        call.answer_line = line;
        // Absent: the central system does not tell, and the answer counts as delivered.
        call.answer_delivered = !event.contains("delivered") || event["delivered"] != false;
        call.answer_t = event.value("t", 0.0);
      }
    }
  }
  return calls;
}

// The transaction calls, each content once, in the order of their first copies.
std::vector<Call> transaction_calls(const std::vector<Received>& received) {
  std::vector<Call> calls;
  std::map<std::string, std::size_t> by_content;
  for (const Received& copy : received) {
    if (!TRANSACTION_ACTIONS.contains(copy.action)) {
      continue;
    }
    const std::string key = copy.action + " " + toolbox::dump_json_compact(copy.payload);
    const auto [found, added] = by_content.emplace(key, calls.size());
    if (added) {
      calls.push_back(Call{copy.action, copy.payload, {}});
    }
    calls[found->second].copies.push_back(&copy);
  }
  return calls;
}

void check_ids(const std::vector<Call>& calls, std::vector<Violation>& out) {
  std::set<std::int64_t> answered;          // every id the central system wrote, delivered or not
  std::map<std::int64_t, const Call*> got;  // the ids that reached the station, by their start
  for (const Call& call : calls) {
    if (call.action != "StartTransaction") {
      continue;
    }
    for (const Received* copy : call.copies) {
      if (const auto id = Call::answered_id(*copy)) {
        answered.insert(*id);
      }
    }
    if (const auto id = call.delivered_id()) {
      got[*id] = &call;
    }
  }
  std::map<std::int64_t, std::vector<const Call*>> stops;
  for (const Call& call : calls) {
    if (call.action == "StartTransaction") {
      continue;
    }
    const std::optional<std::int64_t> id = integer(call.payload, "transactionId");
    if (call.action == "StopTransaction" && !id) {
      out.push_back(
          {Rule::one_stop_per_id, "a StopTransaction without transaction id", call.frames()});
      continue;
    }
    if (id && !answered.contains(*id)) {
      out.push_back({Rule::one_stop_per_id,
                     "a " + call.action + " names transaction " + std::to_string(*id) +
                         ", which the central system never gave",
                     call.frames()});
      continue;
    }
    if (call.action == "StopTransaction") {
      stops[*id].push_back(&call);
    }
  }
  for (const auto& [id, start] : got) {
    const auto found = stops.find(id);
    const std::size_t count = found == stops.end() ? 0 : found->second.size();
    if (count != 1) {
      std::vector<std::string> frames = start->frames();
      if (found != stops.end()) {
        for (const Call* stop : found->second) {
          for (std::string& line : stop->frames()) {
            frames.push_back(std::move(line));
          }
        }
      }
      out.push_back({Rule::one_stop_per_id,
                     "transaction " + std::to_string(id) + " has " + std::to_string(count) +
                         " StopTransaction(s), not one",
                     std::move(frames)});
    }
  }
}

// Meter values sampled for a running transaction once its id had reached the station must name
// it: a MeterValues without id whose samples all lie (with a margin for the station to store the
// id) after the answer's delivery and not after the transaction's stop.
void check_meter_value_ids(const std::vector<Call>& calls, const std::vector<Json>& record,
                           std::vector<Violation>& out) {
  constexpr double MARGIN_S = 5;
  const WallClock clock(record);
  for (const Call& start : calls) {
    const std::optional<std::int64_t> id = start.delivered_id();
    if (start.action != "StartTransaction" || !id) {
      continue;
    }
    std::optional<double> delivered;
    for (const Received* copy : start.copies) {
      if (copy->answer_delivered) {
        delivered = clock.wall(copy->answer_t);
      }
    }
    if (!delivered) {
      continue;
    }
    std::optional<double> stopped;
    for (const Call& stop : calls) {
      if (stop.action == "StopTransaction" && integer(stop.payload, "transactionId") == id) {
        stopped = utc_seconds(text(stop.payload, "timestamp"));
      }
    }
    for (const Call& values : calls) {
      if (values.action != "MeterValues" || integer(values.payload, "transactionId") ||
          integer(values.payload, "connectorId") != integer(start.payload, "connectorId") ||
          !values.payload.contains("meterValue") || !values.payload["meterValue"].is_array() ||
          values.payload["meterValue"].empty()) {
        continue;
      }
      bool within = true;
      for (const Json& sample : values.payload["meterValue"]) {
        const std::optional<double> at = utc_seconds(text(sample, "timestamp"));
        within = within && at && *at >= *delivered + MARGIN_S && (!stopped || *at <= *stopped);
      }
      if (within) {
        std::vector<std::string> frames = start.frames();
        for (std::string& line : values.frames()) {
          frames.push_back(std::move(line));
        }
        out.push_back({Rule::one_stop_per_id,
                       "a MeterValues sampled after transaction " + std::to_string(*id) +
                           " had its id names none",
                       std::move(frames)});
      }
    }
  }
}

void check_starts(const std::vector<Call>& calls, const std::vector<Json>& saved_charges,
                  std::vector<Violation>& out) {
  std::vector<std::string> frames;
  for (const Call& call : calls) {
    if (call.action == "StartTransaction") {
      frames.push_back(call.copies.front()->line);
    }
  }
  std::vector<std::string> charges;
  for (const Json& charge : saved_charges) {
    if (!text(charge, "start").empty()) {
      charges.push_back(toolbox::dump_json_compact(charge));
    }
  }
  if (frames.size() != charges.size()) {
    std::string what = std::to_string(charges.size()) + " charge(s) saved, " +
                       std::to_string(frames.size()) + " StartTransaction(s) received:";
    for (const std::string& charge : charges) {
      what += "\n  saved " + charge;
    }
    out.push_back({Rule::one_start_per_charge, what, frames});
  }
}

void check_doubles(const std::vector<Call>& calls, const std::vector<Kill>& kills,
                   std::vector<Violation>& out) {
  // An answer written shortly before a kill's signal, or after it while the dying program's
  // connection still took it, may never have been noted: the resend that follows is the only
  // sound course.
  constexpr double TAKE_S = 5;
  const auto killed_before_taking = [&](const Received& copy, const Received& next) {
    return std::any_of(kills.begin(), kills.end(), [&](const Kill& kill) {
      return copy.answer_t > kill.signalled - TAKE_S && copy.answer_t <= kill.gone &&
             kill.signalled <= next.t;
    });
  };
  for (const Call& call : calls) {
    // Every copy but the newest must have lost its answer on the way.
    for (std::size_t i = 0; i + 1 < call.copies.size(); ++i) {
      if (call.copies[i]->answer_delivered &&
          !killed_before_taking(*call.copies[i], *call.copies[i + 1])) {
        out.push_back({Rule::no_double,
                       call.action + " received " + std::to_string(call.copies.size()) +
                           " times, though an earlier copy's answer reached the station",
                       call.frames()});
        break;
      }
    }
  }
}

// A MeterValues naming the cut transaction `id` with a sample taken after the killed program
// was gone (`gone`, CLOCK_MONOTONIC s): the restarted program reported the dead record as a
// running transaction. Sample times are whole seconds, cut down.
const Call* sampled_after_the_cut(const std::vector<Call>& calls, std::int64_t id, double gone,
                                  const WallClock& clock) {
  constexpr double CLOCKS_S = 0.1;  // the wall clock's reading error, with room to spare
  const std::optional<double> gone_wall = gone > 0 ? clock.wall(gone) : std::nullopt;
  if (!gone_wall) {
    return nullptr;
  }
  for (const Call& values : calls) {
    if (values.action != "MeterValues" || integer(values.payload, "transactionId") != id ||
        !values.payload.contains("meterValue") || !values.payload["meterValue"].is_array()) {
      continue;
    }
    for (const Json& sample : values.payload["meterValue"]) {
      const std::optional<double> at = utc_seconds(text(sample, "timestamp"));
      if (at && *at >= *gone_wall + CLOCKS_S) {
        return &values;
      }
    }
  }
  return nullptr;
}

void check_cut(const std::vector<Call>& calls, const std::vector<CutTransaction>& cut,
               const std::vector<Json>& record_events, std::vector<Violation>& out) {
  const WallClock clock(record_events);
  std::set<std::pair<std::int64_t, std::string>> seen;
  for (const CutTransaction& transaction : cut) {
    const Json& record = transaction.record;
    if (!seen.emplace(transaction.connector_id, text(record, "start")).second) {
      continue;  // cut twice: killed again before its stop was queued
    }
    const std::string described = "the transaction cut on connector " +
                                  std::to_string(transaction.connector_id) + " (" +
                                  toolbox::dump_json_compact(record) + ")";
    const std::optional<std::int64_t> cached_id = integer(record, "transaction_id");
    const std::string last_alive = text(record, "last_alive");
    // Its start: by the id it has, else the connector's newest start with its tag before its
    // last keep-alive.
    const Call* start = nullptr;
    for (const Call& call : calls) {
      if (call.action != "StartTransaction" ||
          integer(call.payload, "connectorId") != transaction.connector_id ||
          text(call.payload, "idTag") != text(record, "id_tag")) {
        continue;
      }
      if (cached_id ? call.delivered_id() == cached_id
                    : text(call.payload, "timestamp") <= last_alive) {
        start = &call;
      }
    }
    if (start == nullptr) {
      out.push_back({Rule::power_loss_stop, described + " never reached the central system", {}});
      continue;
    }
    const std::optional<std::int64_t> id = start->delivered_id();
    const Call* stop = nullptr;
    for (const Call& call : calls) {
      if (call.action == "StopTransaction" && id && integer(call.payload, "transactionId") == id) {
        stop = &call;
      }
    }
    if (stop == nullptr) {
      out.push_back({Rule::power_loss_stop, described + " was never stopped", start->frames()});
      continue;
    }
    if (const Call* late = sampled_after_the_cut(calls, *id, transaction.gone, clock)) {
      std::vector<std::string> frames = start->frames();
      for (std::string& line : late->frames()) {
        frames.push_back(std::move(line));
      }
      out.push_back({Rule::power_loss_stop,
                     described + " is named by a MeterValues sampled after the killed program "
                                 "was gone",
                     std::move(frames)});
    }
    std::vector<std::string> faults;
    if (text(stop->payload, "reason") != "PowerLoss") {
      faults.push_back("reason \"" + text(stop->payload, "reason") + "\", not \"PowerLoss\"");
    }
    const std::optional<std::int64_t> meter_start = integer(start->payload, "meterStart");
    const std::optional<std::int64_t> meter_stop = integer(stop->payload, "meterStop");
    if (!meter_start || !meter_stop || *meter_stop < *meter_start) {
      faults.push_back("meterStop below meterStart");
    }
    // Stamped where its energy ended: the end its charging process announced before the cut, or
    // else a moment of the charge no later than the cut (the last the station kept of it).
    const std::string stamp = text(stop->payload, "timestamp");
    const std::string announced = text(record, "end");
    if (!announced.empty()) {
      if (stamp != announced) {
        faults.push_back("timestamp " + stamp + ", not its end " + announced);
      }
    } else {
      constexpr double KEEP_ALIVE_S = 5;  // a cut comes at most this long after a keep-alive
      // The record's wall clock is read from answers in whole seconds: up to one behind.
      constexpr double ANSWERS_S = 1;
      std::optional<double> gone =
          transaction.gone > 0 ? clock.wall(transaction.gone) : std::nullopt;
      if (gone) {
        *gone += ANSWERS_S;
      }
      const std::optional<double> alive = utc_seconds(last_alive);
      const std::optional<double> stopped = utc_seconds(stamp);
      const std::optional<double> began = utc_seconds(text(record, "start"));
      const std::optional<double> latest =
          gone ? gone : (alive ? std::optional(*alive + KEEP_ALIVE_S) : std::nullopt);
      if (!stopped || (began && *stopped < *began) || (latest && *stopped > *latest)) {
        faults.push_back("timestamp " + stamp + ", not within its start and its cut");
      }
    }
    if (!faults.empty()) {
      std::string what = described + " was stopped with " + faults.front();
      for (std::size_t i = 1; i < faults.size(); ++i) {
        what += "; " + faults[i];
      }
      std::vector<std::string> frames = start->frames();
      for (std::string& line : stop->frames()) {
        frames.push_back(std::move(line));
      }
      out.push_back({Rule::power_loss_stop, what, std::move(frames)});
    }
  }
}

void check_queue(const RunEnd& run, std::vector<Violation>& out) {
  if (!run.outbound_queue.empty()) {
    std::vector<std::string> entries;
    for (const auto& [uid, entry] : run.outbound_queue.items()) {
      entries.push_back(
          uid + ": " +
          (entry.is_string() ? entry.get<std::string>() : toolbox::dump_json_compact(entry)));
    }
    out.push_back({Rule::queue_drained, "the outbound queue is not empty", entries});
  }
  if (run.refused_nothing && !run.dead_letters.empty()) {
    std::vector<std::string> entries;
    for (const auto& [uid, entry] : run.dead_letters.items()) {
      entries.push_back(
          uid + ": " +
          (entry.is_string() ? entry.get<std::string>() : toolbox::dump_json_compact(entry)));
    }
    out.push_back({Rule::queue_drained,
                   "calls were set aside as undeliverable, though nothing was refused", entries});
  }
}

// Every hash whose key matches `pattern` on the server on `socket`: key -> field -> stored text.
Json hashes(const std::string& socket, const std::string& pattern) {
  static const std::string script =
      "local out = {} "
      "for _, key in ipairs(redis.call('KEYS', ARGV[1])) do "
      "  if redis.call('TYPE', key).ok == 'hash' then "
      "    out[key] = redis.call('HGETALL', key) "
      "  end "
      "end "
      "return cjson.encode(out)";
  const std::string reply = station::redis(socket, {"EVAL", script, "0", pattern});
  const std::size_t body = reply.find("\r\n");
  if (reply.empty() || reply[0] != '$' || body == std::string::npos) {
    throw std::runtime_error("cannot read " + pattern + " from " + socket + ": " + reply);
  }
  const Json found = toolbox::parse_json(
      std::string_view(reply).substr(body + 2, std::stoul(reply.substr(1, body - 1))));
  Json result = Json::object();
  for (const auto& [key, flat] : found.items()) {
    Json fields = Json::object();
    for (std::size_t i = 0; flat.is_array() && i + 1 < flat.size(); i += 2) {
      fields[flat[i].get<std::string>()] = flat[i + 1];
    }
    result[key] = std::move(fields);
  }
  return result;
}

}  // namespace

std::vector<Violation> check(const RunEnd& run) {
  const std::vector<Received> received = received_calls(run.record);
  const std::vector<Call> calls = transaction_calls(received);
  std::vector<Violation> found;
  check_ids(calls, found);
  check_meter_value_ids(calls, run.record, found);
  check_starts(calls, run.saved_charges, found);
  check_doubles(calls, run.kills, found);
  check_cut(calls, run.cut, run.record, found);
  check_queue(run, found);
  return found;
}

std::string summary(const RunEnd& run) {
  const std::vector<Received> received = received_calls(run.record);
  const std::vector<Call> calls = transaction_calls(received);
  std::string out;
  for (const std::string action : {"StartTransaction", "MeterValues", "StopTransaction"}) {
    std::size_t distinct = 0;
    std::size_t copies = 0;
    for (const Call& call : calls) {
      if (call.action == action) {
        ++distinct;
        copies += call.copies.size();
      }
    }
    out += action + " " + std::to_string(distinct) + " (" + std::to_string(copies) + " received), ";
  }
  return out + std::to_string(run.saved_charges.size()) + " charge(s) saved, " +
         std::to_string(run.cut.size()) + " cut, " + std::to_string(run.dead_letters.size()) +
         " set aside";
}

std::string describe(const std::vector<Violation>& violations) {
  std::string out;
  for (const Violation& violation : violations) {
    out +=
        "rule " + std::to_string(static_cast<int>(violation.rule)) + ": " + violation.what + "\n";
    for (const std::string& frame : violation.frames) {
      out += "    " + frame + "\n";
    }
  }
  return out;
}

void read_store(const std::string& socket, RunEnd& run) {
  run.saved_charges.clear();
  const Json charges = hashes(socket, "charge-*:*");
  for (const auto& [key, fields] : charges.items()) {
    if (key.size() < 8 || key.compare(key.size() - 8, 8, ":current") != 0) {
      run.saved_charges.push_back(fields);
    }
  }
  const Json queues = hashes(socket, "OCPP:outbound_*");
  const auto hash = [&](const char* name) {
    return queues.contains(name) ? queues[name] : Json::object();
  };
  run.outbound_queue = hash("OCPP:outbound_queue");
  run.dead_letters = hash("OCPP:outbound_dead_letter");
}

std::vector<CutTransaction> cached_transactions(const std::string& socket) {
  std::vector<CutTransaction> records;
  const Json found = hashes(socket, "OCPP:transactions");
  if (!found.contains("OCPP:transactions")) {
    return records;
  }
  for (const auto& [field, stored] : found["OCPP:transactions"].items()) {
    const std::optional<Json> record =
        stored.is_string() ? toolbox::try_parse_json(stored.get<std::string>()) : std::nullopt;
    records.push_back({std::stoll(field), record.value_or(stored)});
  }
  return records;
}

}  // namespace dcf::testing::ocpp_check
