#include "sim/central_system/frames.hpp"

namespace dcf::sim::central_system {
namespace {

constexpr int kCall = 2;
constexpr int kCallResult = 3;
constexpr int kCallError = 4;

// The type id only when it is written as an integer: 2.0 or "2" is no type id.
int type_id(const Json& first) {
  if (first.is_number_integer() || first.is_number_unsigned()) {
    const auto id = first.get<long long>();
    if (id == kCall || id == kCallResult || id == kCallError) {
      return static_cast<int>(id);
    }
  }
  return 0;
}

}  // namespace

Incoming read_frame(std::string_view text) {
  const std::optional<Json> value = toolbox::try_parse_json(text);
  if (!value) {
    return IncomingOther{"not JSON"};
  }
  if (!value->is_array() || value->empty()) {
    return IncomingOther{"not a frame"};
  }
  const Json& frame = *value;
  switch (type_id(frame[0])) {
    case kCall:
      if (frame.size() != 4 || !frame[1].is_string() || !frame[2].is_string() ||
          !frame[3].is_object()) {
        return IncomingOther{"malformed call"};
      }
      return IncomingCall{frame[1].get<std::string>(), frame[2].get<std::string>(), frame[3]};
    case kCallResult:
      if (frame.size() != 3) {
        return IncomingOther{"malformed result"};
      }
      return IncomingAnswer{frame[1], false, frame[2]};
    case kCallError:
      if (frame.size() != 5) {
        return IncomingOther{"malformed error"};
      }
      return IncomingAnswer{frame[1], true, nullptr};
    default:
      return IncomingOther{"unknown message type"};
  }
}

std::string call_frame(const std::string& unique_id, const std::string& action,
                       const Json& payload) {
  return toolbox::dump_json_compact(Json::array({kCall, unique_id, action, payload}));
}

std::string result_frame(const std::string& unique_id, const Json& payload) {
  return toolbox::dump_json_compact(Json::array({kCallResult, unique_id, payload}));
}

std::string error_frame(const std::string& unique_id, const std::string& code,
                        const std::string& description, const Json& details) {
  return toolbox::dump_json_compact(
      Json::array({kCallError, unique_id, code, description, details}));
}

}  // namespace dcf::sim::central_system
