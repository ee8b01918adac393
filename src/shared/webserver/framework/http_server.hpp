#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "log/logger.hpp"
#include "webserver/framework/application.hpp"

namespace dcf::webserver::framework {

struct ServerOptions {
  std::string host = "0.0.0.0";
  std::uint16_t port = 80;  // 0: any free port
  // Requests served at once.
  std::size_t threads = 4;
  // A kept-alive connection without a next request is closed after this; it holds no thread
  // meanwhile.
  std::chrono::milliseconds idle_timeout{5000};
  // A request must arrive whole within this of its first byte: its line and headers, and a body
  // that the server takes before serving (one of at most the application's buffered-body size).
  // A larger body is read by the request thread under the same deadline, but for an upload of a
  // logged-in session, which has the per-read limit only.
  std::chrono::milliseconds request_timeout{10000};
  // Each read of a body waits at most this long; an answer that the client takes nothing of
  // for this long is given up, and its connection closed.
  std::chrono::milliseconds io_timeout{5000};
  // After a response on a kept-alive connection, how long its request thread waits for the
  // next request before the connection goes back to the idle set; only while no other
  // connection waits for a thread.
  std::chrono::milliseconds next_request_wait{5};
  // After an answer given without reading the body, how long the rest of it is taken and
  // dropped, so that the client sees the answer rather than a reset.
  std::chrono::milliseconds linger{2000};
  // Open connections. For a new one, room is taken from the client address that holds the most
  // connections: its oldest one that only drains a refused request after its answer, else its
  // oldest anonymous one that waits on its client for a request (kept alive without one, silent,
  // or sending one slowly), else its oldest whose request waits for a thread; with none at any
  // address, the new one is closed at once. A connection that has
  // carried a logged-in session's request and one whose answer is being made or on its way are
  // never closed for it.
  std::size_t max_connections = 64;
  // Open connections from one client address; a further one is closed at once. A browser opens
  // six or so to a host.
  std::size_t max_connections_per_address = 16;
  std::size_t keep_alive_max = 100;
  // How long stop() waits for requests in flight before it gives them up.
  std::chrono::milliseconds stop_grace{5000};
  // One line per response in the common log format, and the server's own notices; none when
  // null.
  log::Logger* access_logger = nullptr;
  log::Logger* error_logger = nullptr;
};

// The HTTP server of an application: a listening socket, one thread that accepts connections,
// watches idle ones, takes each request whole before a request thread is given it and sends
// each answer as its client takes it, and a pool of request threads made when serving begins,
// in the process that serves. A request thread runs the view and leaves the answer in the
// connection's outbox (a body where it lies, in memory or on disk): an idle, silent, slowly
// sending or slowly reading connection never holds a request thread, and a pipelined request is
// taken only once the answer before it has gone. Must
// be made in that process (its library sets the process's SIGPIPE to ignored); its threads do
// not take part in the fork gate, so a process forks before it serves or not at all.
class HttpServer {
 public:
  HttpServer(Application& app, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; the port bound. std::system_error when it cannot.
  std::uint16_t bind();
  // Serves until stop(); binds first when bind() was not called. Returns true when every
  // request thread has ended; false when some were still busy after the grace period: they
  // are left running, and the object must then outlive them (the process ends instead).
  bool serve();
  // From any thread, also before serve(): closes the listener and every connection, and lets
  // serve() return.
  void stop();
  std::uint16_t port() const;

 private:
  class Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace dcf::webserver::framework
