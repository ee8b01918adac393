#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "toolbox/json.hpp"

namespace dcf::sim::central_system {

using Json = dcf::toolbox::Json;

// The record file: one JSON object a line, written and flushed as each event happens. Every line
// has "t" (CLOCK_MONOTONIC seconds), "conn" (the connection's number) and "event":
//   "open"     "path", "identity", "subprotocols" (offered), "protocol" (selected, or null),
//              "headers" (by name as received; Authorization only as its scheme and user name)
//   "refused"  "path", "status" (the HTTP status answered), "reason"
//   "in"/"out" "text": the message exactly as received or sent ("binary": hex digits instead
//              for a binary message); "out" also "delivered": whether it was written whole
//              before the connection ended
//   "close"    "by" ("client" or "server"), "code" and "reason" of the closing handshake (code
//              null when the connection ended without one), "error" when it failed
//   "timeout"  "unique_id", "waited_s": a call sent from here got no answer in time
class Record {
 public:
  // Starts a new record at `path` (an existing file is emptied). Throws std::runtime_error when
  // the file cannot be opened.
  explicit Record(const std::string& path);
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // Writes one event: `fields` are added after "t", "conn" and "event".
  void write(int connection, std::string_view event, const Json& fields = Json::object());
  void message(int connection, bool incoming, std::string_view text, bool binary = false);
  // An "out" event once the message was written: `delivered` when it went out whole before the
  // connection ended.
  void sent(int connection, std::string_view text, bool delivered);

  const std::string& path() const { return _path; }

 private:
  std::string _path;
  std::FILE* _file;
};

// The Authorization header as the record shows it: its scheme and, for Basic, the user name;
// never the password or a token.
Json describe_authorization(std::string_view value);

// The "user:password" of a Basic Authorization header's value, or none for any other value.
std::optional<std::string> basic_credentials(std::string_view value);

}  // namespace dcf::sim::central_system
