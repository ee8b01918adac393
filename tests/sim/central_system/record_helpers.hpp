#pragma once

#include <string>
#include <vector>

#include "toolbox/json.hpp"

namespace dcf::testing {

// The events of the record that concern connection `conn`, in order, as "<event> <text>" for
// messages and "<event>" for the others: the record's order at a glance.
inline std::vector<std::string> event_lines(const std::vector<toolbox::Json>& record, int conn) {
  std::vector<std::string> lines;
  for (const toolbox::Json& event : record) {
    if (event["conn"] != conn) {
      continue;
    }
    const std::string kind = event["event"].get<std::string>();
    lines.push_back(event.contains("text") ? kind + " " + event["text"].get<std::string>() : kind);
  }
  return lines;
}

// The first event of that kind on that connection; null when there is none.
inline toolbox::Json find_event(const std::vector<toolbox::Json>& record, int conn,
                                const std::string& kind) {
  for (const toolbox::Json& event : record) {
    if (event["conn"] == conn && event["event"] == kind) {
      return event;
    }
  }
  return nullptr;
}

}  // namespace dcf::testing
