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

// The SIM reports a state other than ready or absent (it waits for its PIN or PUK, say): the
// 4G set-up cannot go on until it changes. `state` is the modem's word ("SIM PIN").
class SimNotReady : public dcf::RuntimeError {
 public:
  explicit SimNotReady(std::string state)
      : dcf::RuntimeError("The SIM card is not ready: " + state), _state(std::move(state)) {}
  const std::string& state() const { return _state; }

 private:
  std::string _state;
};

// The modem layer was stopped: every wait on the modem ends with it.
class ModemStopped : public dcf::RuntimeError {
 public:
  ModemStopped() : dcf::RuntimeError("The modem layer was stopped") {}
};

}  // namespace dcf::network::mobile
