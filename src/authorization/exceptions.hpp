#pragma once

#include "toolbox/errors.hpp"

namespace dcf::authorization {

// The start of a payment or OCPP binding is refused; what() is the reason.
class StartTransactionException : public Error {
 public:
  using Error::Error;
};

// The end of a payment or OCPP binding is refused; what() is the reason.
class EndTransactionException : public Error {
 public:
  using Error::Error;
};

// The end is refused because the connector holds no binding: its session has ended already.
class ConnectorNotBound : public EndTransactionException {
 public:
  ConnectorNotBound() : EndTransactionException("Connector not bound") {}
};

}  // namespace dcf::authorization
