#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "toolbox/json.hpp"

// Checks a central system's record: every frame that the charge point sent, its calls and its
// answers to the central system's calls, against the OCPP 1.6 payload schemas and the rules of
// OCPP 1.6 and OCPP-J 1.6 that rules/ holds.
namespace dcf::sim::central_system {

using Json = dcf::toolbox::Json;

struct FrameFailure {
  int connection = 0;
  std::string text;    // the frame as received
  std::string reason;  // what is wrong with it
};

// The failures of the frames received in `record` (its events in order), the schemas read from
// `schema_root`/v16/schemas. A frame fails when it is no OCPP-J frame (not JSON, binary, another
// type id or form, a unique id that is no text of at most 36 characters), when its action has no
// schema or is no plain name, when its payload breaks its schema (the validator's report), or
// when it answers no call of ours that waits for its answer on that connection. CallErrors must
// carry one of OCPP-J 1.6's error codes, a text description and object details. A frame that
// passes these is judged by the standard's rules (rules/rule.hpp), each failure with its reason.
std::vector<FrameFailure> check_record(const std::vector<Json>& record,
                                       const std::filesystem::path& schema_root);

// The same for a record file, one JSON object a line; a line that is no JSON object is a
// failure of its own (connection 0).
std::vector<FrameFailure> check_record_file(const std::filesystem::path& path,
                                            const std::filesystem::path& schema_root);

// "connection 1: <reason>: <text>".
std::string describe(const FrameFailure& failure);

}  // namespace dcf::sim::central_system
