#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "log/logger.hpp"
#include "toolbox/json.hpp"

namespace dcf::api {

using toolbox::Json;

// A named piece of work with its named arguments. It is built in the calling process, travels
// as its class name and its argument map, is rebuilt from those two in the supervisor and runs
// there through do_(). The map alone rebuilds a command, so its keys are the parameter names.
class ApiCommand {
 public:
  virtual ~ApiCommand() = default;
  ApiCommand(const ApiCommand&) = delete;
  ApiCommand& operator=(const ApiCommand&) = delete;

  // The concrete class's own name: the request's "class" and the name of the command's logger.
  std::string_view class_name() const { return _class_name; }
  // The arguments as kept: a JSON object, in parameter order.
  const Json& kwargs() const { return _kwargs; }
  // The value under "connector_id" / "get_keyword", null when absent.
  const Json& connector_id() const { return value_of("connector_id"); }
  const Json& get_keyword() const { return value_of("get_keyword"); }

  // Runs the command's work and returns its result unchanged; a failure is logged with its
  // trace ("Unexpected exception: " and its text) and passed on unchanged. The result itself is
  // never logged.
  Json do_();

  // How a command shows in log lines: its class and its instance, never an argument value.
  std::string text() const;

 protected:
  ApiCommand(std::string_view class_name, Json kwargs);
  virtual Json _do() = 0;

  log::Logger& _logger;

 private:
  const Json& value_of(std::string_view key) const;

  std::string_view _class_name;
  Json _kwargs;
};

// What a parameter of a command takes. The command's request crosses a process boundary, so
// each argument is checked for its kind before anything runs.
enum class ParamKind {
  Text,     // a JSON text
  ConnId,   // an integer connector id of the station, or null
  Integer,  // a JSON integer
  Any,      // any JSON value
};

struct Param {
  std::string_view name;
  ParamKind kind;
  bool required = true;  // an optional parameter defaults to null
};

// The argument map of a request for `class_name`: `kwargs` (nullptr when the request had none)
// must be an object holding each required parameter, optionally the others, and nothing else,
// each of its kind. Returns the map with every parameter, in parameter order (null for an
// optional one not given); dcf::TypeError or dcf::ValueError naming the fault otherwise.
Json check_kwargs(std::string_view class_name, const Json* kwargs, std::span<const Param> params);

// A command's checked argument map, as the registry's builder hands it to the constructor.
struct Kwargs {
  Json map;
};

// A command class as the registry holds it: its name and how a request's "kwargs" rebuild it.
struct CommandClass {
  std::string_view name;
  std::function<std::unique_ptr<ApiCommand>(const Json* kwargs)> build;
};

// A concrete command names itself (NAME), lists its parameters (PARAMS) and is constructible
// from its checked argument map (Kwargs).
template <typename T>
concept Command = std::derived_from<T, ApiCommand> && requires {
  { T::NAME } -> std::convertible_to<std::string_view>;
  {std::span<const Param>(T::PARAMS)};
} && std::constructible_from<T, Kwargs>;

template <Command T>
CommandClass command_class() {
  return {T::NAME, [](const Json* kwargs) -> std::unique_ptr<ApiCommand> {
            return std::make_unique<T>(Kwargs{check_kwargs(T::NAME, kwargs, T::PARAMS)});
          }};
}

}  // namespace dcf::api
