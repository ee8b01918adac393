#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ocpp/exceptions.hpp"
#include "ocpp/schema_validator.hpp"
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

  // A new error of the type whose code, or other code it reads (OCPPErrorType::also_read),
  // equals error_code exactly, not thrown; a null or absent description gives the type's
  // default description, null or absent details an empty object.
  // Throws UnknownCallErrorCodeError for a code that none of the ten types has.
  std::unique_ptr<OCPPError> to_exception() const;
};

using Frame = std::variant<Call, CallResult, CallError>;

// The frame's wire text, as its to_json gives it.
std::string pack(const Frame& frame);

// Reads the text of one received websocket message into a new frame. A malformed text raises,
// after the first of these checks that fails: not JSON (FormatViolationError), not an array or
// an empty one (ProtocolError), a known type id with too few further elements (ProtocolError) or
// too many (FormatViolationError), an unknown type id (PropertyConstraintViolationError). Nothing
// else is checked: the kinds of the elements, the action, the code and the payload are taken as
// they are.
Frame unpack(std::string_view text);

// The type and unique id of a text that begins as a frame does: "[", a known type id, ",", then
// the id as a JSON text, whatever follows (a frame cut short, too deep, with a number out of
// range or with elements missing or extra). A request that unpack refuses is still answered under
// this id, and an answer that it refuses still settles the call of this id, so that neither side
// waits out its time-out. Nullopt for any other beginning.
struct FrameHead {
  MessageType type;
  std::string unique_id;
};
std::optional<FrameHead> readable_head(std::string_view text);

// The most characters of a unique id: OCPP-J ids are at most 36 (a UUID's text).
inline constexpr std::size_t UNIQUE_ID_MAX_CHARS = 36;

// The text form of a frame, as log lines show it.
std::string repr(const Frame& frame);

// Payload validation against the OCPP JSON schemas, files beside the program: below the schema
// root, one folder per version ("v16" for "1.6"), then "schemas", then "<schema name>.json"
// (the action for a 1.6 request, the action and "Response" for its answer). Used on the OCPP
// thread only: the per-process cache of validators has no lock.

// How numbers with a fraction or an exponent are read: as doubles, or as exact decimals. Exact
// decimals are held as their doubles (each is the shortest round-trip text of its double) and
// the number rules of the validator are exact in both modes, so the mode only decides whether a
// validated payload is marked as one in exact decimals.
enum class NumberMode { Float, ExactDecimal };

// The validator of one schema, read and built on first use and kept for the process: calls that
// come to the same schema name and version give the same validator without touching a file.
// Throws dcf::ValueError (with no text) for a version other than "1.6", "2.0" and "2.0.1", before
// anything else; SchemaUnavailable when the schema cannot be had (nothing is kept then).
const SchemaValidator& get_validator(int message_type_id, std::string_view action,
                                     std::string_view ocpp_version,
                                     NumberMode parse_float = NumberMode::Float);

// A schema that cannot be read (missing, unreadable, not JSON, not UTF-8), refused by the
// validator (a keyword outside its subset), or named by an action that is not a plain name of
// ASCII letters and digits, which never becomes part of a path.
class SchemaUnavailable : public dcf::Error {
 public:
  using dcf::Error::Error;
};

// Whether `action` is letters and digits only, as every OCPP action is: only such a name becomes
// part of a schema file's path.
bool is_plain_name(std::string_view action);

// Checks the payload of a request or a result against its schema. The exact-decimal payloads of
// "1.6" (the SetChargingProfile and RemoteStartTransaction requests, the GetCompositeSchedule
// result) are marked once their validator is had, also when the check then fails. Raises the
// error that the first failure's keyword selects: "type" and "maxLength" TypeConstraintViolation,
// "format" (a text that is no date-time, in a request or a result alike)
// PropertyConstraintViolation naming the field, "additionalProperties" and every other keyword
// FormatViolation, "required" ProtocolError; NotImplementedError "Failed to validate action:
// <action>" when the schema cannot be had (or the action is no text), with the SchemaUnavailable
// attached as its cause; the dcf::ValueError of get_validator for an unknown version.
void validate_payload(Call& message, std::string_view ocpp_version);
void validate_payload(CallResult& message, std::string_view ocpp_version);
// The same; a CallError raises ValidationError.
void validate_payload(Frame& message, std::string_view ocpp_version);

// The folder whose "v16/schemas" holds the 1.6 schemas: "ocpp" in the folder of the running
// program, links resolved.
std::filesystem::path default_schema_root();
// Points the process's validators at another schema root and forgets every validator built so
// far (for tests and tools that run outside the installed tree; the station never calls it).
void set_schema_root(std::filesystem::path root);

}  // namespace dcf::ocpp
