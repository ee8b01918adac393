#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sim/central_system/link.hpp"
#include "sim/central_system/record.hpp"

namespace dcf::sim::central_system {

using OpeningRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The subprotocol chosen when the charge point offers it.
inline constexpr const char* kSubprotocol = "ocpp1.6";

// An admitted opening request.
struct Opening {
  std::string path;
  std::string identity;                   // the path's last segment
  std::vector<std::string> subprotocols;  // as offered, in order
  std::optional<std::string> protocol;    // the one selected
};

// A refused one: the HTTP status answered and why.
struct Refusal {
  unsigned status;
  std::string reason;
};

// What an opening must bring besides a websocket upgrade to "/<identity>".
struct Admission {
  // "user:password" that a Basic Authorization header must carry; none: no check.
  std::optional<std::string> credentials;
  // Every opening refused with this HTTP status (0: none refused).
  unsigned refuse_status = 0;
};

// Decides on an opening request: a websocket upgrade to a path whose last segment names the
// charge point is admitted when it carries the credentials asked for (401 otherwise) and no
// refusal is in force.
std::variant<Opening, Refusal> admit(const OpeningRequest& request,
                                     const Admission& admission = {});

// The request's headers for the record, by name in the order received (repeated names joined by
// ", "), the Authorization header described by its scheme and user name only.
Json describe_headers(const OpeningRequest& request);

// Reads the opening request of a new connection and completes the websocket handshake when it is
// admitted; records "open" or "refused" under connection `number`. Null when there is no
// websocket.
struct OpenedLink {
  Opening opening;
  std::unique_ptr<Link> link;
};
// With `tls`, the connection is TLS first (the server's certificate in the context).
boost::asio::awaitable<std::optional<OpenedLink>> open_websocket(
    boost::asio::ip::tcp::socket socket, int number, Record& record,
    const Admission& admission = {}, boost::asio::ssl::context* tls = nullptr);

}  // namespace dcf::sim::central_system
