#pragma once

#include "platform/errors.hpp"

// The exceptions that end or break off a charge. None derives from another, so a handler for one
// never catches another; what() is the message the main loop logs.
namespace dcf::evse {

// An emergency condition of the car or the station; the emergency thread turns it into a
// reported emergency.
class EmergencyException : public dcf::Error {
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

// An error during the charge; the charging process returns the connector to idle after a hard
// reset.
class ChargeError : public dcf::Error {
 public:
  using Error::Error;
};

// A stop of the charging process was requested. Its main loop handles this apart from failures.
class StopEvent : public dcf::Error {
 public:
  using Error::Error;
};

}  // namespace dcf::evse
