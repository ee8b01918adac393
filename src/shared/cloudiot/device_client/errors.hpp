#pragma once

#include <string>

#include "toolbox/errors.hpp"

namespace dcf::cloudiot::device_client {

// A connect that did not complete within its deadline: the one failure of a connect that is
// told apart from all others.
class ConnectTimeoutError : public TimeoutError {
 public:
  using TimeoutError::TimeoutError;
};

// A connect whose hub name could not be resolved to an address.
class HubNameNotResolved : public ConnectionError {
 public:
  HubNameNotResolved(const std::string& host, const std::string& reason)
      : ConnectionError("IoT hub: the name '" + host + "' could not be resolved (" + reason + ")") {
  }
};

// The hub answered a reported-property patch with a status other than 2xx.
class TwinPatchError : public Error {
 public:
  explicit TwinPatchError(int status)
      : Error("The hub refused the reported properties with status " + std::to_string(status)),
        _status(status) {}
  int status() const { return _status; }

 private:
  int _status;
};

}  // namespace dcf::cloudiot::device_client
