#pragma once

#include "toolbox/json.hpp"

namespace dcf::cloudiot {

// The handler of one cloud command, run by the direct-method dispatch; the direct-method table
// of CloudIoTHandler maps a command name to one.
class DirectMethod {
 public:
  virtual ~DirectMethod() = default;
  // An ordinary (blocking) call: {"status": <integer>, "payload": <any JSON value>}.
  virtual toolbox::Json execute(toolbox::Json payload, int connector_id) = 0;
};

}  // namespace dcf::cloudiot
