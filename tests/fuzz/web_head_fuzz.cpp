// Arbitrary bytes from an anonymous client as one connection's input to the set-up server's
// framework over loopback (its head parser, body framing, routing, login guard, limits, static
// files, pipelining): every answer is below 500, no error line is written, and the server ends
// the connection once the input has ended.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

struct Served {
  // The server's own notices go to the application's logger; only errors are kept.
  dcf::testing::LogCapture errors{"webserver", dcf::log::ERROR};
  fw::test::TestSite site{{},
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Served& s = served();
  dcf::testing::RawConnection client(s.site.port());
  // The server may close before it has taken all (a refused head): the rest is not sent.
  client.send(std::string_view(reinterpret_cast<const char*>(data), size));
  ::shutdown(client.fd(), SHUT_WR);
  while (const std::optional<dcf::testing::HttpReply> reply = client.read_response(kPatience)) {
    require(reply->status < 500, "an answer of status " + std::to_string(reply->status));
  }
  require(client.ends(kPatience), "the server held the connection after the input ended");
  for (const std::string& line : s.errors.messages()) {
    require(false, "an error line: " + line);
  }
  return 0;
}
