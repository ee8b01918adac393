#pragma once

#include "toolbox/errors.hpp"

namespace dcf::rfid {

// A card id that is not in the registry: "Tag '<id>' is not registered".
class RfidTagNotFound : public Error {
 public:
  using Error::Error;
};

}  // namespace dcf::rfid
