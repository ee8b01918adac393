#include "tests/app/central_system_record.hpp"

namespace dcf::testing::station {

using toolbox::Json;

std::vector<Json> calls_received(const std::vector<Json>& record, const std::string& action) {
  std::vector<Json> payloads;
  for (const Json& event : record) {
    if (event.value("event", "") != "in" || !event.contains("text")) {
      continue;
    }
    const auto frame = toolbox::try_parse_json(event["text"].get<std::string>());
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
    if (payload.value("connectorId", std::int64_t{-1}) == connector) {
      statuses.push_back(payload.value("status", ""));
    }
  }
  return statuses;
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
