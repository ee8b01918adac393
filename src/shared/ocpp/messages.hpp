#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ocpp/exceptions.hpp"
#include "toolbox/json.hpp"

// The OCPP-J frames: one JSON array per websocket text message, read with unpack and written
// with to_json.
namespace dcf::ocpp {

using toolbox::Json;

// The message type ids, the first element of every frame.
enum class MessageType : int { Call = 2, CallResult = 3, CallError = 4 };

struct CallResult;
struct CallError;

// Every field holds a JSON value: a frame read from the peer keeps whatever stood in each place,
// whatever its kind ([2,7,8,9] is a Call with the id 7, the action 8 and the payload 9).
//
// payload_exact_decimals marks a payload that payload validation holds in exact decimals: each
// real of such a payload is written with one digit after the point ("%.1f" of its value, read
// back and written in its shortest form), integers as they are.

// A request: [2, unique_id, action, payload].
struct Call {
  static constexpr MessageType message_type_id = MessageType::Call;

  Json unique_id;
  Json action;
  Json payload;
  bool payload_exact_decimals = false;

  std::string to_json() const;
  // "<Call - unique_id=1, action=Heartbeat, payload={}>"
  std::string repr() const;

  // The result that answers this request with the payload; its action is this request's.
  CallResult create_call_result(Json result_payload) const;
  // The error frame that answers this request after the failure: an OCPPError gives its code,
  // description and details, any other failure "InternalError" with "An unexpected error
  // occurred." and {}.
  CallError create_call_error(const std::exception& error) const;
};

// A successful answer: [3, unique_id, payload]. The action (of the request answered) is kept
// for validation and logging only and never written.
struct CallResult {
  static constexpr MessageType message_type_id = MessageType::CallResult;

  Json unique_id;
  Json payload;
  std::optional<Json> action;
  bool payload_exact_decimals = false;

  std::string to_json() const;
  std::string repr() const;
};

// An error answer: [4, unique_id, error_code, error_description, error_details], the details
// written as null when absent.
struct CallError {
  static constexpr MessageType message_type_id = MessageType::CallError;

  Json unique_id;
  Json error_code;
  Json error_description;
  std::optional<Json> error_details;

  std::string to_json() const;
  std::string repr() const;

  // A new error of the type whose code equals error_code exactly, not thrown; a null or absent
  // description gives the type's default description, null or absent details an empty object.
  // Throws UnknownCallErrorCodeError for a code that none of the ten types has.
  std::unique_ptr<OCPPError> to_exception() const;
};

using Frame = std::variant<Call, CallResult, CallError>;

// The frame's wire text, as its to_json gives it.
std::string pack(const Frame& frame);

// Reads the text of one received websocket message into a new frame. A malformed text raises,
// after the first of these checks that fails: not JSON (FormatViolationError), not an array or
// an empty one (ProtocolError), a known type id with the wrong count of further elements
// (ProtocolError), an unknown type id (PropertyConstraintViolationError). Nothing else is
// checked: the kinds of the elements, the action, the code and the payload are taken as they are.
Frame unpack(std::string_view text);

// The text form of a frame, as log lines show it.
std::string repr(const Frame& frame);

}  // namespace dcf::ocpp
