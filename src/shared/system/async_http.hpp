#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "toolbox/errors.hpp"

namespace dcf::system {

struct HttpGetOptions {
  // Longest wait to connect, and longest spell without any data once connected.
  std::chrono::seconds timeout{5};
  // Longest whole exchange; bounds an answer that trickles in.
  std::chrono::seconds total_timeout{20};
  long max_redirects = 10;
  // Certificate authorities of the server's chain; the system's store when empty. The server is
  // always verified, host name included, and only HTTPS is spoken (redirects too).
  std::string ca_file;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// A transfer that failed: what() is the client's description, code() tells time-outs and
// redirect overflows from other failures.
class HttpError : public Error {
 public:
  HttpError(CURLcode code, const std::string& what) : Error(what), _code(code) {}
  CURLcode code() const { return _code; }

 private:
  CURLcode _code;
};

// Makes the HTTP client library ready; call once before the first thread of the process starts.
void init_http_client();

// One GET of `url` on the calling coroutine's loop, without blocking it: a client of its own for
// this request, the whole answer read, whatever its status. Cancelling the coroutine ends the
// transfer at once, a name look-up still waiting included. Throws HttpError.
boost::asio::awaitable<HttpAnswer> http_get(std::string url, HttpGetOptions options = {});

}  // namespace dcf::system
