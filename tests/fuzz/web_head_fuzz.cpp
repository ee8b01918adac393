// Arbitrary bytes from an anonymous client as one connection's input to the set-up server's
// framework over loopback (its head parser, body framing, routing, login guard, limits, static
// files, pipelining): every answer is below 500, no error line is written, and the server ends
// the connection once the input has ended.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "log/logger.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/webserver/framework/test_site.hpp"

namespace {

using dcf::fuzz::require;
namespace fw = dcf::webserver::framework;

// Longer than any answer of this site takes on a busy machine.
constexpr auto kPatience = std::chrono::seconds(5);

// The highest status answered so far, as the server's after-request hooks see it (a client
// cannot tell the answers of pipelined requests apart without knowing which were HEADs).
std::atomic<int> highest_status{0};

void note_statuses(fw::Application& app, fw::Blueprint&) {
  app.after_request([](const fw::Request&, const fw::ResponseRecord& response) {
    int seen = highest_status.load();
    while (response.status > seen && !highest_status.compare_exchange_weak(seen, response.status)) {
    }
  });
}

struct Served {
  // The server's own notices go to the application's logger; only errors are kept.
  dcf::testing::LogCapture errors{"webserver", dcf::log::ERROR};
  fw::test::TestSite site{note_statuses,
                          {.request_timeout = std::chrono::seconds(2),
                           .linger = std::chrono::milliseconds(10),
                           .max_connections = 1024,
                           .max_connections_per_address = 1024,
                           .error_logger = &dcf::log::get_logger("webserver")}};
};

// Made at the first input and never ended: its threads serve every input.
Served& served() {
  static Served* made = new Served;
  return *made;
}

// A connection to the server; null when none could be made within the patience. Each input's
// connection ends in the client's TIME_WAIT, so a long run can use up the loopback's ports for a
// while.
std::unique_ptr<dcf::testing::RawConnection> connect_to_server(std::uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    try {
      return std::make_unique<dcf::testing::RawConnection>(port);
    } catch (const std::runtime_error&) {
      if (std::chrono::steady_clock::now() >= until) {
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Served& s = served();
  std::unique_ptr<dcf::testing::RawConnection> connection = connect_to_server(s.site.port());
  require(connection != nullptr, "no connection to the server");
  dcf::testing::RawConnection& client = *connection;
  // The server may close before it has taken all (a refused head): the rest is not sent.
  client.send(std::string_view(reinterpret_cast<const char*>(data), size));
  ::shutdown(client.fd(), SHUT_WR);
  require(client.ends(kPatience), "the server held the connection after the input ended");
  // Every answer was handed to the connection before the server ended it.
  require(highest_status.load() < 500,
          "an answer of status " + std::to_string(highest_status.load()));
  for (const std::string& line : s.errors.messages()) {
    require(false, "an error line: " + line);
  }
  return 0;
}
