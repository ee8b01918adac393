#pragma once

#include <ostream>
#include <string>
#include <type_traits>

#include "network/mobile/a7672e/data_commands.hpp"
#include "network/mobile/at_command.hpp"
#include "toolbox/errors.hpp"

namespace dcf::network::mobile::testing {

// What a command makes of answer lines: its result as JSON, or its error as "<kind>: <text>"
// (ATCommandException, ValueError or RuntimeError).
struct Parsed {
  Json result;
  std::string error;
  bool operator==(const Parsed&) const = default;
};

inline void PrintTo(const Parsed& parsed, std::ostream* out) {
  *out << parsed.result.dump() << " / " << parsed.error;
}

inline Json as_json(const Json& value) {
  return value;
}
inline Json as_json(bool value) {
  return value;
}
inline Json as_json(const std::string& value) {
  return value;
}
// Context ids as texts: {"1": {...}}.
inline Json as_json(const a7672e::PdpContextMap& map) {
  Json object = Json::object();
  for (const auto& [cid, record] : map.contexts) {
    object[std::to_string(cid)] = record;
  }
  return object;
}

template <class Command>
Parsed parse(const Lines& lines) {
  Command command;
  try {
    command._validate(lines);
    if constexpr (std::is_void_v<decltype(command._process(lines))>) {
      command._process(lines);
      return {nullptr, ""};
    } else {
      return {as_json(command._process(lines)), ""};
    }
  } catch (const ATCommandException& e) {
    return {nullptr, std::string("ATCommandException: ") + e.what()};
  } catch (const dcf::ValueError& e) {
    return {nullptr, std::string("ValueError: ") + e.what()};
  } catch (const dcf::RuntimeError& e) {
    return {nullptr, std::string("RuntimeError: ") + e.what()};
  }
}

}  // namespace dcf::network::mobile::testing
