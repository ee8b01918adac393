#pragma once

#include "toolbox/errors.hpp"

namespace dcf::updater {

// A command of an installation that ran and failed; the text shows the command and what it wrote
// on its error output.
class CommandFailed : public dcf::Error {
 public:
  using dcf::Error::Error;
};

}  // namespace dcf::updater
