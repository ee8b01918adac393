#pragma once

#include <memory>
#include <string_view>

#include "src/evse/tstates/tbase.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse::tstates {

// A name that names no state. Not one of the charging process's named exceptions, so a failed
// look-up ends the session with a hard reset.
class StateLookupError : public dcf::Error {
 public:
  using Error::Error;
};

// A state class: its name and how it is built.
struct StateClass {
  using Factory = std::unique_ptr<TBase> (*)(const StateArgs& args);
  std::string_view name;
  Factory make;
};

// The class of a state by name. The first character is raised to upper case, the rest kept, so
// "t0" gives T0 while "tidle" names nothing. "TBase" is found, but building it fails with
// dcf::NotImplementedError "Subclasses must override _do method".
// StateLookupError "Invalid state <value>" for a value that is not a text or is empty, and
// "State <Name> does not exist" for a name of no class.
const StateClass& get_state_class(std::string_view state_name);
const StateClass& get_state_class(const toolbox::Json& state_name);

}  // namespace dcf::evse::tstates
