#include "system/async_http.hpp"

#include <poll.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dcf::system {

namespace asio = boost::asio;

namespace {

// The state of one transfer, shared with the socket waits that may still be queued when the
// transfer ends. Used on the loop's thread only.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  struct Watch {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    uint64_t generation = 0;
    int what = 0;
    bool reading = false;
    bool writing = false;
  };

  explicit Transfer(const asio::any_io_executor& executor) : _executor(executor), _wake(executor) {}
  ~Transfer() { release_all(); }

  // The socket waits that curl asks for: each ready socket is queued for curl and wakes the
  // transfer's coroutine.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    static_cast<Transfer*>(user)->watch(fd, what);
    return 0;
  }
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    if (timeout_ms < 0) {
      self._deadline.reset();
    } else {
      self._deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }
  // curl closes its sockets here: the loop lets go of one first.
  static int on_close(void* user, curl_socket_t fd) {
    static_cast<Transfer*>(user)->forget(fd);
    return ::close(fd);
  }
  static size_t on_data(char* data, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->_body.append(data, size * count);
    return size * count;
  }

  void watch(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      forget(fd);
      return;
    }
    Watch& w = _watches[fd];
    if (!w.descriptor) {
      w.descriptor = std::make_unique<asio::posix::stream_descriptor>(_executor, fd);
      w.generation = ++_generations;
    }
    w.what = what;
    arm(fd, w);
  }

  void forget(curl_socket_t fd) {
    const auto at = _watches.find(fd);
    if (at == _watches.end()) {
      return;
    }
    boost::system::error_code ignored;
    at->second.descriptor->cancel(ignored);
    at->second.descriptor->release();
    _watches.erase(at);
  }

  void release_all() {
    for (auto& [fd, w] : _watches) {
      boost::system::error_code ignored;
      w.descriptor->cancel(ignored);
      w.descriptor->release();
    }
    _watches.clear();
  }

  // Hands curl a direction of the socket that is ready now, else starts its wait (unless one is
  // pending). The loop's reactor reports readiness by edges, and curl need not drain a socket in
  // one call, so readiness left over from the last event is looked for first.
  void arm(curl_socket_t fd, Watch& w) {
    const bool want_in = (w.what & CURL_POLL_IN) != 0 && !w.reading;
    const bool want_out = (w.what & CURL_POLL_OUT) != 0 && !w.writing;
    if (!want_in && !want_out) {
      return;
    }
    pollfd p{fd, static_cast<short>((want_in ? POLLIN : 0) | (want_out ? POLLOUT : 0)), 0};
    const bool polled = ::poll(&p, 1, 0) >= 0;
    if (polled && (p.revents & (POLLERR | POLLNVAL)) != 0) {
      _ready.emplace_back(fd, CURL_CSELECT_ERR);
      return;
    }
    int now = 0;
    if (polled && (p.revents & (POLLIN | POLLHUP)) != 0 && want_in) {
      now |= CURL_CSELECT_IN;
    }
    if (polled && (p.revents & POLLOUT) != 0 && want_out) {
      now |= CURL_CSELECT_OUT;
    }
    if (now != 0) {
      _ready.emplace_back(fd, now);
    }
    if (want_in && (now & CURL_CSELECT_IN) == 0) {
      w.reading = true;
      wait(fd, w, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
    }
    if (want_out && (now & CURL_CSELECT_OUT) == 0) {
      w.writing = true;
      wait(fd, w, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
    }
  }
  void arm_all() {
    for (auto& [fd, w] : _watches) {
      arm(fd, w);
    }
  }

  void wait(curl_socket_t fd, Watch& w, asio::posix::descriptor_base::wait_type type, int event) {
    w.descriptor->async_wait(type, [self = shared_from_this(), fd, generation = w.generation,
                                    event](const boost::system::error_code& ec) {
      const auto at = self->_watches.find(fd);
      if (self->_ended || at == self->_watches.end() || at->second.generation != generation) {
        return;  // the socket is gone, or is another one under the same number
      }
      (event == CURL_CSELECT_IN ? at->second.reading : at->second.writing) = false;
      if (ec == asio::error::operation_aborted) {
        return;
      }
      self->_ready.emplace_back(fd, ec ? CURL_CSELECT_ERR : event);
      self->_wake.cancel();
    });
  }

  asio::any_io_executor _executor;
  asio::steady_timer _wake;  // the coroutine waits on it; a ready socket cancels the wait
  std::optional<std::chrono::steady_clock::time_point> _deadline;  // curl's own next time-out
  std::unordered_map<curl_socket_t, Watch> _watches;
  uint64_t _generations = 0;
  std::vector<std::pair<curl_socket_t, int>> _ready;  // socket events not yet handed to curl
  std::string _body;
  bool _ended = false;
};

struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

}  // namespace

void init_http_client() {
  static const CURLcode ready = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (ready != CURLE_OK) {
    throw RuntimeError(std::string("Cannot start the HTTP client: ") + curl_easy_strerror(ready));
  }
}

asio::awaitable<HttpAnswer> http_get(std::string url, HttpGetOptions options) {
  init_http_client();
  const auto transfer = std::make_shared<Transfer>(co_await asio::this_coro::executor);
  Transfer* t = transfer.get();
  char error_text[CURL_ERROR_SIZE] = {};

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!easy || !multi) {
    throw HttpError(CURLE_OUT_OF_MEMORY, "cannot start a transfer");
  }
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A transfer ended while its name is still being looked up leaves the look-up to finish on
  // its own thread: otherwise the end waits for the name server's answer or time-out (seconds,
  // on a network that drops every packet), and with it the loop and the stop.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_data);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::on_close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, t);
  CURLM* m = multi.get();
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, t);
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, t);

  // Ends the transfer on every way out, before the handles go: curl closes its sockets through
  // the transfer, which lets go of them first.
  struct End {
    Transfer* t;
    CURLM* m;
    CURL* e;
    ~End() {
      t->_ended = true;
      curl_multi_remove_handle(m, e);
    }
  };
  curl_multi_add_handle(m, e);
  End end{t, m, e};

  int running = 0;
  curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &running);
  std::optional<CURLcode> result;
  auto collect = [&] {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
      }
    }
  };
  collect();
  while (!result) {
    if (!t->_ready.empty()) {
      const auto events = std::exchange(t->_ready, {});
      for (const auto& [fd, event] : events) {
        curl_multi_socket_action(m, fd, event, &running);
      }
      t->arm_all();
      collect();
      // Lets the loop's other work run between two rounds of ready sockets.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    if (t->_deadline) {
      t->_wake.expires_at(*t->_deadline);
    } else {
      t->_wake.expires_at(asio::steady_timer::time_point::max());
    }
    boost::system::error_code ec;
    co_await t->_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (!ec) {
      t->_deadline.reset();
      curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &running);
      t->arm_all();
      collect();
    }
  }
  if (*result != CURLE_OK) {
    throw HttpError(*result, error_text[0] != '\0' ? std::string(error_text)
                                                   : std::string(curl_easy_strerror(*result)));
  }
  HttpAnswer answer;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(t->_body);
  co_return answer;
}

}  // namespace dcf::system
