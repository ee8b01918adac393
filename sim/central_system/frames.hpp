#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "toolbox/json.hpp"

// The central system reads and writes its frames as plain JSON arrays, apart from the charge
// point's own message layer, so that a fault there cannot hide in both peers.
namespace dcf::sim::central_system {

using Json = dcf::toolbox::Json;

// A request of the charge point: [2, "<unique id>", "<action>", {payload}].
struct IncomingCall {
  std::string unique_id;
  std::string action;
  Json payload;
};

// An answer of the charge point, [3, id, payload] or [4, id, code, description, details]: its
// unique id and, for a CallResult, its payload; the text is handed on as it came.
struct IncomingAnswer {
  Json unique_id;
  bool error = false;
  Json payload = nullptr;  // a CallResult's
};

// Any other text: not JSON, not an array, another type id or the wrong elements.
struct IncomingOther {
  std::string reason;
};

using Incoming = std::variant<IncomingCall, IncomingAnswer, IncomingOther>;

// Sorts one received text message.
Incoming read_frame(std::string_view text);

// The frames this side writes, as compact JSON text.
std::string call_frame(const std::string& unique_id, const std::string& action,
                       const Json& payload);
std::string result_frame(const std::string& unique_id, const Json& payload);
std::string error_frame(const std::string& unique_id, const std::string& code,
                        const std::string& description, const Json& details);

}  // namespace dcf::sim::central_system
