#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "toolbox/errors.hpp"

namespace dcf::ocpp {

// The link to the peer that the endpoint reads its frames from and writes its frames to: one
// OCPP-J message per text. Both operations run on the endpoint's loop. A failure of the link
// (closed, lost, never opened) is a dcf::ConnectionError, ConnectionClosed once it is closed.
class Connection {
 public:
  virtual ~Connection() = default;

  // The next message received from the peer.
  virtual boost::asio::awaitable<std::string> recv() = 0;
  // Sends one message; returns once it has been handed to the link.
  virtual boost::asio::awaitable<void> send(std::string text) = 0;
};

// The connection is closed: nothing more is received or sent on it.
class ConnectionClosed : public dcf::ConnectionError {
 public:
  using dcf::ConnectionError::ConnectionError;
};

}  // namespace dcf::ocpp
