// The resident memory of the web set-up process, idle and after 10 000 requests (new
// connections, a mix of a page, a logged-in JSON exchange and a static file): a leak shows as
// a ratio that grows with the count. The requests alternate, in one loop, with the same requests
// sent the same way to a bare server in a child process that answers each, on one thread, with
// the bytes the web process sent for it: the time of the web process's answers over that floor.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/fixtures/files.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/webserver/web_fixture.hpp"
#include "toolbox/json.hpp"
#include "toolbox/text.hpp"
#include "webserver/webapp.hpp"

namespace {

// The web process serves within this even on a busy machine (its start forks and binds).
constexpr auto START_PATIENCE = std::chrono::seconds(60);

namespace ws = dcf::webserver;
using dcf::testing::Browser;

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// The reply as bytes on the wire again, its body whole with its length.
std::string reply_bytes(const dcf::testing::HttpReply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Answer\r\n";
  for (const auto& [name, value] : reply.headers) {
    const std::string lower = dcf::toolbox::lower(name);
    if (lower != "content-length" && lower != "transfer-encoding") {
      out += name + ": " + value + "\r\n";
    }
  }
  return out + "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
}

// A child process that serves 127.0.0.1 on a port of its own, one connection at a time: it reads
// one request (its head and a body by Content-Length), answers with the bytes given for the
// request line's first two words, and closes the connection.
class BareServer {
 public:
  explicit BareServer(std::vector<std::pair<std::string, std::string>> answers) {
    _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(_listener, 64) != 0 ||
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    _port = ntohs(address.sin_port);
    _pid = ::fork();
    if (_pid == 0) {
      serve(answers);
    }
  }
  ~BareServer() {
    dcf::testing::signal_process(_pid, SIGTERM);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    ::close(_listener);
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;

  std::uint16_t port() const { return _port; }

 private:
  [[noreturn]] void serve(const std::vector<std::pair<std::string, std::string>>& answers) {
    std::array<char, 16384> buffer{};
    for (;;) {
      const int fd = ::accept(_listener, nullptr, nullptr);
      if (fd < 0) {
        continue;
      }
      std::string request;
      std::size_t head = std::string::npos;
      std::size_t want = 0;
      while (head == std::string::npos || request.size() < want) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
          break;
        }
        request.append(buffer.data(), static_cast<std::size_t>(n));
        if (head == std::string::npos && (head = request.find("\r\n\r\n")) != std::string::npos) {
          const std::string lower = dcf::toolbox::lower(request.substr(0, head));
          const std::size_t at = lower.find("content-length:");
          want = head + 4 + (at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15)));
        }
      }
      for (const auto& [start, bytes] : answers) {
        if (request.starts_with(start)) {
          for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) {
              break;
            }
            sent += static_cast<std::size_t>(n);
          }
          break;
        }
      }
      ::close(fd);
    }
  }

  int _listener = -1;
  std::uint16_t _port = 0;
  pid_t _pid = -1;
};

void BM_WebProcessMemoryAfterRequests(benchmark::State& state) {
  ws::test::WebFolders folders;
  const ws::WebAppData data = folders.data(ws::test::free_port());
  ws::WebApp web(std::make_unique<ws::test::RecordingProvider>(
      data, ws::test::test_blueprints(data.shared_ui_resources_static_path),
      std::make_shared<std::vector<std::string>>()));
  web.start();
  if (!dcf::testing::wait_until(
          [&] {
            return dcf::toolbox::strip(dcf::testing::read_file(data.server_pidfile)) ==
                   std::to_string(web.pid());
          },
          START_PATIENCE)) {
    state.SkipWithError("the web process did not serve");
    return;
  }
  const auto port = static_cast<std::uint16_t>(data.web_app_port);
  Browser browser(port);
  const auto in = browser.post_form("/api/setup/login", {{"username", "admin"}});
  const std::string token = dcf::toolbox::parse_json(in.body)["csrf_token"].get<std::string>();
  for (int i = 0; i < 100; ++i) {  // warm: first allocations of every path
    browser.get("/static/app.js");
  }
  const long idle = rss_kib(web.pid());
  const auto send = [&token](Browser& client, long i) {
    switch (i % 3) {
      case 0:
        return dcf::testing::http_exchange(client.port(), "GET", "/api/setup/login");
      case 1:
        return client.post_json("/api/setup/echo", R"({"n": 1, "list": [1, 2, 3]})", token);
      default:
        return client.get("/static/app.js");
    }
  };
  const BareServer bare({{"GET /api/setup/login ", reply_bytes(send(browser, 0))},
                         {"POST /api/setup/echo ", reply_bytes(send(browser, 1))},
                         {"GET /static/app.js ", reply_bytes(send(browser, 2))}});
  Browser bare_browser(bare.port());
  bare_browser.set_session(browser.session());
  const long requests = state.range(0);
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{};
  Clock::duration floor{};
  for (auto _ : state) {
    for (long i = 0; i < requests; ++i) {
      const auto t0 = Clock::now();
      send(bare_browser, i);
      const auto t1 = Clock::now();
      send(browser, i);
      floor += t1 - t0;
      ours += Clock::now() - t1;
    }
  }
  const long after = rss_kib(web.pid());
  web.send_signal(SIGTERM);
  web.join(std::chrono::seconds(30));
  state.counters["idle_rss_kib"] = static_cast<double>(idle);
  state.counters["after_rss_kib"] = static_cast<double>(after);
  state.counters["after_over_idle"] = static_cast<double>(after) / static_cast<double>(idle);
  const auto per_request_us = [requests](Clock::duration total) {
    return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(requests);
  };
  state.counters["request_us"] = per_request_us(ours);
  state.counters["floor_request_us"] = per_request_us(floor);
  state.counters["floor_ratio"] = per_request_us(ours) / per_request_us(floor);
}
BENCHMARK(BM_WebProcessMemoryAfterRequests)
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
