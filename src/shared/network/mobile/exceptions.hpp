#pragma once

#include <string>

#include "toolbox/errors.hpp"

namespace dcf::network::mobile {

// The one error with which an AT command fails. Raised with a text of its own, or with an empty
// text around the error that caused it (std::throw_with_nested keeps that cause).
class ATCommandException : public dcf::Error {
 public:
  explicit ATCommandException(const std::string& message = "") : dcf::Error(message) {}
};

// The modem layer was stopped: every wait on the modem ends with it.
class ModemStopped : public dcf::RuntimeError {
 public:
  ModemStopped() : dcf::RuntimeError("The modem layer was stopped") {}
};

}  // namespace dcf::network::mobile
