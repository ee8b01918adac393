#pragma once

#include "toolbox/errors.hpp"

namespace dcf::evse {

// A stop of the charging process was requested. Its main loop handles this apart from failures.
class StopEvent : public dcf::Error {
 public:
  using Error::Error;
};

}  // namespace dcf::evse
