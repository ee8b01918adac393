#pragma once

#include "toolbox/errors.hpp"

namespace dcf::evse {

// A stop of the charging process was requested. Its main loop handles this apart from failures.
class StopEvent : public dcf::Error {
 public:
  using Error::Error;
};

// A charging state ends the session normally (normal end, failed matching, completed emergency
// stop); the charging process returns the connector to idle after a soft reset. what() is the
// reason it logs.
class EndOfCharge : public dcf::Error {
 public:
  using Error::Error;
};

}  // namespace dcf::evse
