#pragma once

#include "toolbox/errors.hpp"

namespace dcf::rfid {

// The reader chip does not answer: "RFID reader not detected".
class RfidNotDetected : public Error {
 public:
  using Error::Error;
};

// Reading a card failed: "Error reading rfid tag", "Anticoll error reading rfid tag", "Could not
// select tag", "Could not read extended bytes".
class RfidReadException : public Error {
 public:
  using Error::Error;
};

// A blocking registration window closed without a card.
class RegistrationTimeout : public Error {
 public:
  RegistrationTimeout() : Error("") {}
};

// A card id that is not in the registry: "Tag '<id>' is not registered".
class RfidTagNotFound : public Error {
 public:
  using Error::Error;
};

}  // namespace dcf::rfid
