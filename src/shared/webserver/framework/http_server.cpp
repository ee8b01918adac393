#include "webserver/framework/http_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "log/line_rate.hpp"
#include "platform/calendar.hpp"
#include "platform/clock.hpp"
#include "platform/thread_name.hpp"
#include "webserver/framework/dispatch.hpp"
#include "webserver/framework/head.hpp"
#include "webserver/framework/outbox.hpp"
#include "webserver/framework/response.hpp"

namespace dcf::webserver::framework {
namespace {

using Steady = std::chrono::steady_clock;

// Connections the kernel holds until they are accepted: enough that a flood of them, which is
// accepted and turned away, leaves room for an installer's instead of making it wait for the
// retries of its connection.
constexpr int kBacklog = 2048;

// The request that the calling request thread is serving.
thread_local RequestState* t_state = nullptr;

// The HTTP library's server, used for its request handling alone: reading a request from a
// stream, routing it to the handlers and writing the response. Connections are ours.
class Engine final : public httplib::Server {
 public:
  bool serve_request(httplib::Stream& stream, bool close_connection, bool& connection_closed) {
    return process_request(stream, close_connection, connection_closed, nullptr);
  }
  // Content from disk is written only while this socket is set.
  void set_listening_socket(int fd) { svr_sock_ = fd; }
};

struct Connection {
  Connection(int socket, std::string peer, std::uint64_t number,
             std::chrono::milliseconds io_timeout, std::size_t body_limit)
      : fd(socket),
        address(std::move(peer)),
        opened(number),
        stream(socket, io_timeout, body_limit) {}
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Idle: waiting for a request (or the rest of one); Queued: its request has come whole and
  // waits for a request thread; Busy: a request thread has it; Sending: its answer is leaving
  // as the client takes it; Draining: answered, the rest of an unread body is taken and dropped
  // before the close.
  enum class Phase { Idle, Queued, Busy, Sending, Draining };
  // What follows once the answer has gone.
  enum class After { KeepAlive, Linger, Close };
  const int fd;
  const std::string address;   // the client's
  const std::uint64_t opened;  // the order it was accepted in
  SocketStream stream;
  std::size_t served = 0;
  Phase phase = Phase::Idle;
  After after = After::KeepAlive;
  Steady::time_point deadline;
  bool head_started = false;  // the first bytes of the next request have come
  // Whose connection it is, as far as the server knows: a request has come whole on it, and one
  // of a logged-in session has (once a logged-in session's, it stays the installer's).
  bool head_read = false;
  bool logged_in = false;

  // Whether it waits on its client, and so has a deadline.
  bool waits() const { return phase != Phase::Queued && phase != Phase::Busy; }
};

// The text with bytes that do not print shown as \xNN, for a log line.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string errno_text(int err) {
  return std::strerror(err);
}

// The numeric address of a peer, without its port.
std::string address_text(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text,
                sizeof text);
  }
  return text;
}

}  // namespace

class HttpServer::Impl {
 public:
  Impl(Application& app, ServerOptions options);
  ~Impl();

  std::uint16_t bind();
  bool serve();
  void stop();
  std::uint16_t port() const { return _port; }

 private:
  using ConnectionPtr = std::shared_ptr<Connection>;

  void install();
  void wake();
  void arm(int fd, std::uint32_t events = EPOLLIN | EPOLLRDHUP);
  void accept_all();
  // Closes a connection to make room for a newcomer; false when none may go. Under _mutex.
  bool make_room();
  // Whether the head names a live logged-in session in its cookie.
  bool brings_logged_in_session(const RequestHead* head) const;
  void on_event(int fd);
  // Takes what has come of the next request, and hands it to a request thread once it is whole.
  void take_request(const ConnectionPtr& connection);
  // Answers a request whose chunked body is refused, and ends its connection, without a thread.
  void refuse_body(const ConnectionPtr& connection);
  // Sends more of an answer that the client has not taken yet.
  void send_more(const ConnectionPtr& connection);
  void drain(const ConnectionPtr& connection);
  void expire();
  int next_timeout_ms();
  void worker();
  void serve_connection(const ConnectionPtr& connection);
  // One request, its answer left in the connection's outbox; what follows once it has gone.
  Connection::After serve_one(const ConnectionPtr& connection);
  bool next_request_comes(const Connection& connection);
  void idle(const ConnectionPtr& connection);
  // The answer is left to the event loop, which sends it as the client takes it; the request
  // thread goes on to other connections.
  void send_later(const ConnectionPtr& connection, Connection::After after);
  // After an answer that ends the connection.
  void finish(const ConnectionPtr& connection, Connection::After after);
  void forget(const ConnectionPtr& connection);
  bool end_serving();
  void access_line(const httplib::Request& req, const httplib::Response& res);
  void access_line(std::string_view address, std::string_view method, std::string_view target,
                   std::string_view version, std::optional<std::string_view> referer,
                   std::optional<std::string_view> user_agent, int status, std::size_t size);
  void notice(int level, const std::string& text);
  // Say, at most once a minute each, that connections were turned away: from `address`, which
  // holds its share, or because the server holds as many as it may and none can make room.
  void refused_from(const std::string& address);
  void refused_when_full(const std::string& address);

  Application& _app;
  const ServerOptions _options;
  Dispatcher _dispatcher;
  Engine _engine;
  int _listen_fd = -1;
  int _epoll_fd = -1;
  int _wake_fd = -1;
  std::uint16_t _port = 0;
  std::atomic<bool> _stopping{false};

  std::mutex _mutex;  // guards the members below
  std::unordered_map<int, ConnectionPtr> _connections;
  std::deque<ConnectionPtr> _ready;  // waiting for a request thread
  std::condition_variable _work;
  std::condition_variable _done;
  bool _workers_exit = false;
  std::size_t _workers_running = 0;
  std::vector<std::thread> _workers;
  std::uint64_t _accepted = 0;  // of the event loop
  log::LineRate _refusals{std::chrono::minutes(1)};
  log::LineRate _full_refusals{std::chrono::minutes(1)};
};

HttpServer::Impl::Impl(Application& app, ServerOptions options)
    : _app(app), _options(std::move(options)), _dispatcher(app) {
  _epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  _wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (_epoll_fd < 0 || _wake_fd < 0) {
    const int err = errno;
    if (_epoll_fd >= 0) {
      ::close(_epoll_fd);
    }
    throw std::system_error(err, std::generic_category(), "web server event set");
  }
  install();
}

HttpServer::Impl::~Impl() {
  stop();
  for (std::thread& t : _workers) {
    if (t.joinable()) {
      t.join();
    }
  }
  _ready.clear();
  _connections.clear();
  if (_listen_fd >= 0) {
    ::close(_listen_fd);
  }
  ::close(_wake_fd);
  ::close(_epoll_fd);
}

void HttpServer::Impl::install() {
  const auto idle_seconds = std::max<std::int64_t>(
      1, std::chrono::ceil<std::chrono::seconds>(_options.idle_timeout).count());
  _engine.set_keep_alive_max_count(_options.keep_alive_max);
  _engine.set_keep_alive_timeout(static_cast<time_t>(idle_seconds));
  _engine.set_payload_max_length(_app.max_content_length());
  _engine.set_expect_100_continue_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        return t_state != nullptr ? _dispatcher.on_expect(req, res, *t_state) : 100;
      });
  _engine.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return t_state != nullptr && _dispatcher.on_head(req, res, *t_state)
               ? httplib::Server::HandlerResponse::Handled
               : httplib::Server::HandlerResponse::Unhandled;
  });
  const httplib::Server::HandlerWithContentReader body =
      [this](const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader& reader) {
        if (t_state != nullptr) {
          _dispatcher.on_body(req, res, reader, *t_state);
        }
      };
  // Every path, line breaks included: only requests that passed the head's checks get here.
  const std::string any = "[\\s\\S]*";
  _engine.Post(any, body);
  _engine.Put(any, body);
  _engine.Patch(any, body);
  _engine.Delete(any, body);
  _engine.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // An error of the library's own (a malformed request, a body that could not be
        // read): where the next request would begin is not known.
        if (t_state != nullptr && t_state->answered_status == 0) {
          t_state->close = true;
          res.set_header("Connection", "close");
        }
        Dispatcher::fill_error(res);
        return httplib::Server::HandlerResponse::Unhandled;
      }));
  _engine.set_exception_handler(
      [this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        try {
          std::rethrow_exception(ep);
        } catch (...) {
          _app.logger().exception("Exception on " + req.path + " [" + req.method + "]");
        }
        res.status = 500;
        Dispatcher::fill_error(res);
      });
  _engine.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (t_state != nullptr) {
      try {
        _dispatcher.on_sent(req, res, *t_state);
      } catch (...) {
        _app.logger().exception("After-request hook failed");
      }
    }
    access_line(req, res);
  });
}

std::uint16_t HttpServer::Impl::bind() {
  if (_listen_fd >= 0) {
    return _port;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(_options.port);
  const std::string where = _options.host + ":" + service;
  if (const int rc = ::getaddrinfo(_options.host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    throw std::system_error(EINVAL, std::generic_category(),
                            "address " + where + ": " + ::gai_strerror(rc));
  }
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int err = errno;
  bool ok = fd >= 0;
  if (ok) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ok = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, kBacklog) == 0;
    err = errno;
  }
  ::freeaddrinfo(found);
  if (!ok) {
    if (fd >= 0) {
      ::close(fd);
    }
    throw std::system_error(err, std::generic_category(), "listen on " + where);
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  _port = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port
                                           : reinterpret_cast<sockaddr_in&>(addr).sin_port);
  _listen_fd = fd;
  _engine.set_listening_socket(fd);
  return _port;
}

void HttpServer::Impl::notice(int level, const std::string& text) {
  if (_options.error_logger != nullptr) {
    _options.error_logger->log(level, text);
  }
}

void HttpServer::Impl::refused_from(const std::string& address) {
  if (const std::optional<std::size_t> held_back = _refusals.allow()) {
    notice(log::WARNING, "Connection from " + printable(address) + " refused: it has " +
                             std::to_string(_options.max_connections_per_address) +
                             " connections open already" + log::held_back_text(*held_back));
  }
}

void HttpServer::Impl::refused_when_full(const std::string& address) {
  if (const std::optional<std::size_t> held_back = _full_refusals.allow()) {
    notice(log::WARNING, "Connection from " + printable(address) +
                             " refused: " + std::to_string(_options.max_connections) +
                             " connections are open, none of them an idle anonymous one" +
                             log::held_back_text(*held_back));
  }
}

bool HttpServer::Impl::brings_logged_in_session(const RequestHead* head) const {
  if (head == nullptr) {
    return false;
  }
  for (const auto& [name, value] : head->fields) {
    if (same_field_name(name, "Cookie")) {
      if (const std::optional<std::string> token = cookie_value(value, SESSION_COOKIE)) {
        if (_app.sessions().logged_in(*token)) {
          return true;
        }
      }
    }
  }
  return false;
}

bool HttpServer::Impl::serve() {
  bind();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = _listen_fd;
  ::epoll_ctl(_epoll_fd, EPOLL_CTL_ADD, _listen_fd, &ev);
  ev.data.fd = _wake_fd;
  ::epoll_ctl(_epoll_fd, EPOLL_CTL_ADD, _wake_fd, &ev);
  {
    const std::lock_guard lock(_mutex);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, _options.threads); ++i) {
      _workers.emplace_back([this] { worker(); });
      ++_workers_running;
    }
  }
  notice(log::INFO, "Listening at: http://" + _options.host + ":" + std::to_string(_port) + " (" +
                        std::to_string(::getpid()) + ")");
  epoll_event events[64];
  while (!_stopping.load()) {
    const int n = ::epoll_wait(_epoll_fd, events, 64, next_timeout_ms());
    if (n < 0 && errno != EINTR) {
      notice(log::ERROR, "Waiting for connections failed: " + errno_text(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == _listen_fd) {
        accept_all();
      } else if (fd == _wake_fd) {
        std::uint64_t count = 0;
        (void)!::read(_wake_fd, &count, sizeof count);
      } else {
        on_event(fd);
      }
    }
    expire();
  }
  return end_serving();
}

void HttpServer::Impl::stop() {
  _stopping.store(true);
  wake();
}

void HttpServer::Impl::wake() {
  const std::uint64_t one = 1;
  (void)!::write(_wake_fd, &one, sizeof one);
}

void HttpServer::Impl::arm(int fd, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.fd = fd;
  if (::epoll_ctl(_epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
    ::epoll_ctl(_epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }
}

void HttpServer::Impl::accept_all() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const int fd = ::accept4(_listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        notice(log::ERROR, "Accepting a connection failed: " + errno_text(errno));
      }
      return;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto connection = std::make_shared<Connection>(fd, address_text(peer), ++_accepted,
                                                   _options.io_timeout, _app.max_buffered_body());
    {
      const std::lock_guard lock(_mutex);
      // One whose answer has gone and that only drains the rest of a refused request is on its
      // way out: it counts for no address.
      const auto from_there =
          std::count_if(_connections.begin(), _connections.end(), [&](const auto& entry) {
            return entry.second->address == connection->address &&
                   entry.second->phase != Connection::Phase::Draining;
          });
      if (static_cast<std::size_t>(from_there) >= _options.max_connections_per_address) {
        refused_from(connection->address);
        continue;  // closed as `connection` goes
      }
      if (_connections.size() >= _options.max_connections && !make_room()) {
        refused_when_full(connection->address);
        continue;  // closed as `connection` goes
      }
      connection->deadline = Steady::now() + _options.idle_timeout;
      _connections.emplace(fd, connection);
    }
    // Its request has often come with it: read now, the connection is known for whose it is
    // before the next newcomer looks for room.
    take_request(connection);
  }
}

bool HttpServer::Impl::make_room() {
  // Room is taken from the address that holds the most connections, so that a few addresses
  // cannot hold the table against a fresh one: its oldest connection that only drains a refused
  // request after its answer, else its oldest anonymous one that waits on its client for a
  // request (kept alive without one, silent, or sending one slowly), or else its oldest whose
  // request waits for a thread. An answer on its way, or one being made, keeps its
  // connection, and so does every connection that has carried a logged-in session's request.
  std::unordered_map<std::string_view, std::size_t> held;
  for (const auto& [fd, c] : _connections) {
    ++held[c->address];
  }
  const auto rank = [](const Connection& c) -> int {
    if (c.logged_in) {
      return 0;
    }
    switch (c.phase) {
      case Connection::Phase::Draining:
        return 3;
      case Connection::Phase::Idle:
        return 2;
      case Connection::Phase::Queued:
        return 1;
      default:
        return 0;
    }
  };
  const Connection* chosen = nullptr;
  std::tuple<std::size_t, int, std::uint64_t> best{};
  for (const auto& [fd, c] : _connections) {
    const int r = rank(*c);
    if (r == 0) {
      continue;
    }
    // Most held first, then draining, waiting on the client, waiting for a thread; then oldest.
    const std::tuple<std::size_t, int, std::uint64_t> key{held[c->address], r, ~c->opened};
    if (chosen == nullptr || key > best) {
      chosen = c.get();
      best = key;
    }
  }
  if (chosen == nullptr) {
    return false;
  }
  const ConnectionPtr connection = _connections.at(chosen->fd);
  if (connection->phase == Connection::Phase::Queued) {
    _ready.erase(std::find(_ready.begin(), _ready.end(), connection));
  }
  _connections.erase(connection->fd);
  return true;
}

void HttpServer::Impl::on_event(int fd) {
  ConnectionPtr connection;
  {
    const std::lock_guard lock(_mutex);
    const auto it = _connections.find(fd);
    if (it == _connections.end()) {
      return;
    }
    connection = it->second;
    if (connection->phase == Connection::Phase::Queued ||
        connection->phase == Connection::Phase::Busy) {
      return;
    }
  }
  switch (connection->phase) {
    case Connection::Phase::Draining:
      drain(connection);
      return;
    case Connection::Phase::Sending:
      send_more(connection);
      return;
    default:
      take_request(connection);
  }
}

void HttpServer::Impl::take_request(const ConnectionPtr& connection) {
  // A request thread is given the connection once the request has come whole: a client that
  // sends it slowly holds none, and is closed at the request's deadline.
  const SocketStream::Prefill got = connection->stream.prefill();
  if (got == SocketStream::Prefill::Ended && !connection->stream.has_buffered()) {
    forget(connection);
    return;
  }
  if (got == SocketStream::Prefill::Refused) {
    refuse_body(connection);
    return;
  }
  const bool logged_in = got != SocketStream::Prefill::NeedMore &&
                         brings_logged_in_session(connection->stream.next_head());
  const std::lock_guard lock(_mutex);
  if (got == SocketStream::Prefill::NeedMore) {
    if (!connection->head_started) {
      connection->head_started = true;
      connection->deadline = Steady::now() + _options.request_timeout;
    }
    arm(connection->fd);
    return;
  }
  connection->phase = Connection::Phase::Queued;
  connection->head_read = true;
  connection->logged_in = connection->logged_in || logged_in;
  _ready.push_back(connection);
  _work.notify_one();
}

void HttpServer::Impl::refuse_body(const ConnectionPtr& connection) {
  const Response page = error_response(connection->stream.refused_body());
  connection->stream.owe(Dispatcher::closing_answer(page));
  if (const RequestHead* head = connection->stream.next_head()) {
    access_line(connection->address, head->method, head->target, head->version,
                head->field("Referer"), head->field("User-Agent"), page.status, page.body.size());
  }
  {
    const std::lock_guard lock(_mutex);
    connection->phase = Connection::Phase::Sending;
    connection->after = Connection::After::Linger;
    connection->deadline = Steady::now() + _options.io_timeout;
  }
  send_more(connection);
}

void HttpServer::Impl::send_more(const ConnectionPtr& connection) {
  bool progress = false;
  switch (connection->stream.flush(progress)) {
    case Outbox::Sent::Failed:
      forget(connection);
      return;
    case Outbox::Sent::Some: {
      const std::lock_guard lock(_mutex);
      if (progress) {
        connection->deadline = Steady::now() + _options.io_timeout;
      }
      arm(connection->fd, EPOLLOUT);
      return;
    }
    case Outbox::Sent::All:
      break;
  }
  if (connection->after != Connection::After::KeepAlive) {
    finish(connection, connection->after);
    return;
  }
  // Only now is a next request (pipelined, or still to come) taken.
  {
    const std::lock_guard lock(_mutex);
    connection->phase = Connection::Phase::Idle;
    connection->head_started = connection->stream.has_buffered();
    connection->deadline = Steady::now() + (connection->head_started ? _options.request_timeout
                                                                     : _options.idle_timeout);
  }
  take_request(connection);
}

void HttpServer::Impl::drain(const ConnectionPtr& connection) {
  char scratch[16384];
  for (;;) {
    const ssize_t n = ::recv(connection->fd, scratch, sizeof scratch, 0);
    if (n > 0) {
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      arm(connection->fd);
      return;
    }
    forget(connection);  // the client has closed its side, or the connection failed
    return;
  }
}

void HttpServer::Impl::expire() {
  const auto now = Steady::now();
  const std::lock_guard lock(_mutex);
  for (auto it = _connections.begin(); it != _connections.end();) {
    if (it->second->waits() && it->second->deadline <= now) {
      it = _connections.erase(it);
    } else {
      ++it;
    }
  }
}

int HttpServer::Impl::next_timeout_ms() {
  constexpr int kLongest = 1000;
  const auto now = Steady::now();
  const std::lock_guard lock(_mutex);
  auto next = now + std::chrono::milliseconds(kLongest);
  for (const auto& [fd, connection] : _connections) {
    if (connection->waits()) {
      next = std::min(next, connection->deadline);
    }
  }
  return static_cast<int>(
      std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
}

void HttpServer::Impl::forget(const ConnectionPtr& connection) {
  const std::lock_guard lock(_mutex);
  const auto it = _connections.find(connection->fd);
  if (it != _connections.end() && it->second == connection) {
    _connections.erase(it);
  }
}

void HttpServer::Impl::worker() {
  platform::name_this_thread("http-worker");
  for (;;) {
    ConnectionPtr connection;
    {
      std::unique_lock lock(_mutex);
      _work.wait(lock, [this] { return _workers_exit || !_ready.empty(); });
      if (_ready.empty()) {
        break;
      }
      connection = std::move(_ready.front());
      _ready.pop_front();
      connection->phase = Connection::Phase::Busy;
    }
    if (_stopping.load()) {
      forget(connection);
      continue;
    }
    serve_connection(connection);
  }
  {
    const std::lock_guard lock(_mutex);
    --_workers_running;
  }
  _done.notify_all();
}

void HttpServer::Impl::serve_connection(const ConnectionPtr& connection) {
  for (;;) {
    const Connection::After after = serve_one(connection);
    if (_stopping.load()) {
      forget(connection);
      return;
    }
    // As much of the answer as the socket takes at once; a client that takes it slowly gets
    // the rest from the event loop, and holds no request thread meanwhile.
    bool progress = false;
    const Outbox::Sent sent = connection->stream.flush(progress);
    if (sent == Outbox::Sent::Failed) {
      forget(connection);
      return;
    }
    if (sent == Outbox::Sent::Some) {
      send_later(connection, after);
      return;
    }
    if (after != Connection::After::KeepAlive) {
      finish(connection, after);
      return;
    }
    // Kept alive. A request already waiting (pipelined), or one that comes within a moment
    // while no other connection waits for a thread, is served straight on; otherwise the
    // connection goes back to the idle set, holding no thread.
    if (!connection->stream.request_buffered()) {
      if (connection->stream.has_buffered() || !next_request_comes(*connection)) {
        idle(connection);
        return;
      }
      const SocketStream::Prefill got = connection->stream.prefill();
      if (got == SocketStream::Prefill::NeedMore) {
        idle(connection);
        return;
      }
      if (got == SocketStream::Prefill::Ended && !connection->stream.has_buffered()) {
        forget(connection);
        return;
      }
    }
  }
}

bool HttpServer::Impl::next_request_comes(const Connection& connection) {
  if (_options.next_request_wait.count() <= 0) {
    return false;
  }
  {
    const std::lock_guard lock(_mutex);
    if (!_ready.empty()) {
      return false;
    }
  }
  pollfd pfd{connection.fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&pfd, 1, static_cast<int>(_options.next_request_wait.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0 && !_stopping.load();
}

void HttpServer::Impl::idle(const ConnectionPtr& connection) {
  {
    const std::lock_guard lock(_mutex);
    connection->phase = Connection::Phase::Idle;
    connection->head_started = connection->stream.has_buffered();
    connection->deadline = Steady::now() + (connection->head_started ? _options.request_timeout
                                                                     : _options.idle_timeout);
  }
  arm(connection->fd);
}

void HttpServer::Impl::send_later(const ConnectionPtr& connection, Connection::After after) {
  {
    const std::lock_guard lock(_mutex);
    connection->phase = Connection::Phase::Sending;
    connection->after = after;
    connection->deadline = Steady::now() + _options.io_timeout;
  }
  arm(connection->fd, EPOLLOUT);
}

void HttpServer::Impl::finish(const ConnectionPtr& connection, Connection::After after) {
  if (after != Connection::After::Linger || _stopping.load()) {
    forget(connection);
    return;
  }
  // The client may still be sending the body: take and drop it for a while, so that it reads
  // the answer rather than a reset.
  ::shutdown(connection->fd, SHUT_WR);
  {
    const std::lock_guard lock(_mutex);
    connection->phase = Connection::Phase::Draining;
    connection->deadline = Steady::now() + _options.linger;
  }
  arm(connection->fd);
}

Connection::After HttpServer::Impl::serve_one(const ConnectionPtr& connection) {
  RequestState state;
  state.stream = &connection->stream;
  connection->stream.begin_request(Steady::now() + _options.request_timeout);
  const bool last = ++connection->served >= _options.keep_alive_max || _stopping.load();
  bool client_closes = false;
  bool ok = false;
  t_state = &state;
  try {
    ok = _engine.serve_request(connection->stream, last, client_closes);
  } catch (...) {
    ok = false;
  }
  t_state = nullptr;
  {
    const Session* session = state.request ? state.request->session() : nullptr;
    const std::lock_guard lock(_mutex);
    connection->head_read = true;
    connection->logged_in =
        connection->logged_in || (session != nullptr && session->user_id().has_value());
  }
  if (state.request) {
    for (std::function<void()>& cleanup : state.request->take_cleanups()) {
      try {
        cleanup();
      } catch (...) {
        _app.logger().exception("Clean-up after a request failed");
      }
    }
    state.request.reset();
  }
  if (ok && state.close) {
    return Connection::After::Linger;
  }
  if (ok && !client_closes && !last) {
    return Connection::After::KeepAlive;
  }
  // What was answered still goes out first.
  return Connection::After::Close;
}

bool HttpServer::Impl::end_serving() {
  if (_listen_fd >= 0) {
    _engine.set_listening_socket(-1);
    ::close(_listen_fd);
    _listen_fd = -1;
  }
  notice(log::INFO, "Shutting down");
  std::unique_lock lock(_mutex);
  for (auto it = _connections.begin(); it != _connections.end();) {
    ::shutdown(it->first, SHUT_RDWR);  // wakes a request thread that waits on it
    it = it->second->phase == Connection::Phase::Busy ? std::next(it) : _connections.erase(it);
  }
  _workers_exit = true;
  _work.notify_all();
  const bool ended =
      _done.wait_for(lock, _options.stop_grace, [this] { return _workers_running == 0; });
  const std::size_t busy = _workers_running;
  lock.unlock();
  if (!ended) {
    notice(log::ERROR, std::to_string(busy) + " request(s) still running after the stop's grace " +
                           "period; they are given up");
    return false;
  }
  for (std::thread& t : _workers) {
    t.join();
  }
  _workers.clear();
  return true;
}

void HttpServer::Impl::access_line(const httplib::Request& req, const httplib::Response& res) {
  const std::string referer = req.get_header_value("Referer");
  const std::string user_agent = req.get_header_value("User-Agent");
  const auto header = [&req](const char* name,
                             const std::string& value) -> std::optional<std::string_view> {
    return req.has_header(name) ? std::optional<std::string_view>(value) : std::nullopt;
  };
  access_line(req.remote_addr, req.method, req.target, req.version, header("Referer", referer),
              header("User-Agent", user_agent), res.status,
              res.content_provider_ ? res.content_length_ : res.body.size());
}

void HttpServer::Impl::access_line(std::string_view address, std::string_view method,
                                   std::string_view target, std::string_view version,
                                   std::optional<std::string_view> referer,
                                   std::optional<std::string_view> user_agent, int status,
                                   std::size_t size) {
  log::Logger* logger = _options.access_logger;
  if (logger == nullptr || !logger->is_enabled_for(log::INFO)) {
    return;
  }
  const auto now = std::chrono::floor<std::chrono::seconds>(platform::clock().system_now());
  const std::tm local = platform::local_or_utc_fields(now);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &local);
  const auto shown = [](std::optional<std::string_view> text) {
    return text ? printable(*text) : std::string("-");
  };
  logger->info(printable(address) + " - - [" + when + "] \"" + printable(method) + " " +
               printable(target) + " " + printable(version) + "\" " + std::to_string(status) + " " +
               std::to_string(size) + " \"" + shown(referer) + "\" \"" + shown(user_agent) + "\"");
}

HttpServer::HttpServer(Application& app, ServerOptions options)
    : _impl(std::make_unique<Impl>(app, std::move(options))) {}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::bind() {
  return _impl->bind();
}

bool HttpServer::serve() {
  return _impl->serve();
}

void HttpServer::stop() {
  _impl->stop();
}

std::uint16_t HttpServer::port() const {
  return _impl->port();
}

}  // namespace dcf::webserver::framework
