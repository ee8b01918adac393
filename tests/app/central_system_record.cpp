/*
 * Filters the central system's record for what a test asks about, keeping the order of the events.
 * "in" marks a frame from the station and "out" one sent to it. Frames are JSON text inside an
 * event, and text that does not parse is passed over without an error.
 */
#include "tests/app/central_system_record.hpp"

#include <optional>
#include <set>

namespace dcf::testing::station {

using toolbox::Json;

std::vector<Json> calls_received(const std::vector<Json>& record, const std::string& action) {
  std::vector<Json> payloads;
  for (const Json& event : record) {
    if (event.value("event", "") != "in" || !event.contains("text")) {
      continue;
    }
    const auto frame = toolbox::try_parse_json(event["text"].get<std::string>());
    // A call is [2, id, action, payload]; results and errors begin with another number and drop
    // out here.
    if (frame && frame->is_array() && frame->size() == 4 && frame->at(0) == 2 &&
        frame->at(2) == action) {
      payloads.push_back(frame->at(3));
    }
  }
  return payloads;
}

std::vector<std::string> statuses_reported(const std::vector<Json>& record,
                                           std::int64_t connector) {
  std::vector<std::string> statuses;
  for (const Json& payload : calls_received(record, "StatusNotification")) {
    // A payload without a connector reads as -1, so it is not taken for connector 0.
    if (payload.value("connectorId", std::int64_t{-1}) == connector) {
      statuses.push_back(payload.value("status", ""));
    }
  }
  return statuses;
}

namespace {

// The frame an event of the record carries, when it is one.
std::optional<Json> frame_of(const Json& event) {
  if (!event.contains("text") || !event["text"].is_string()) {
    return std::nullopt;
  }
  auto frame = toolbox::try_parse_json(event["text"].get<std::string>());
  // Three elements are the least a frame has: a result is [3, id, payload].
  if (!frame || !frame->is_array() || frame->size() < 3 || !frame->at(1).is_string()) {
    return std::nullopt;
  }
  return frame;
}

}  // namespace

// An error frame, [4, id, ...], does not name the action it refuses. The ids of matching calls are
// therefore collected on the way, and an answer counts only when its call came earlier in the
// record.
std::vector<double> refusals(const std::vector<Json>& record, const std::string& action) {
  std::set<std::string> calls;
  std::vector<double> stamps;
  for (const Json& event : record) {
    const std::optional<Json> frame = frame_of(event);
    if (!frame) {
      continue;
    }
    const std::string id = frame->at(1).get<std::string>();
    if (event.value("event", "") == "in" && frame->at(0) == 2 && frame->at(2) == action) {
      calls.insert(id);
    } else if (event.value("event", "") == "out" && frame->at(0) == 4 && calls.contains(id)) {
      stamps.push_back(event.value("t", 0.0));
    }
  }
  return stamps;
}

std::vector<Json> transaction_events(const std::vector<Json>& record, const std::string& state) {
  std::vector<Json> events;
  for (const Json& event : record) {
    if (event.value("event", "") == "transaction" && event.value("state", "") == state) {
      events.push_back(event);
    }
  }
  return events;
}

}  // namespace dcf::testing::station
