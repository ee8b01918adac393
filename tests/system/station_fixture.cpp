#include "tests/system/station_fixture.hpp"

#include <atomic>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "redis_utils/reply.hpp"

namespace dcf::system::testing {

namespace {

std::atomic<int> sigterms{0};

void count_sigterm(int) {
  sigterms.fetch_add(1, std::memory_order_relaxed);
}

// Before main: from then on a SIGTERM to the test program is only counted. The handler does not
// survive an exec, so the servers and tools that tests start keep the default.
const bool sigterm_counted = [] {
  struct sigaction action {};
  action.sa_handler = count_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &action, nullptr) == 0;
}();

}  // namespace

int took_sigterm() {
  if (!sigterm_counted) {
    throw std::runtime_error("SIGTERM is not counted");
  }
  return sigterms.exchange(0);
}

double local_epoch(const std::string& text, double fraction, int isdst) {
  std::tm tm{};
  if (::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) {
    throw std::invalid_argument("bad time " + text);
  }
  tm.tm_isdst = isdst;
  return static_cast<double>(std::mktime(&tm)) + fraction;
}

std::optional<std::string> raw_field(const redis_utils::RedisInterface& ri, std::string_view hash,
                                     std::string_view field) {
  return redis_utils::reply_text(ri.client().command({"HGET", hash, field}).get());
}

}  // namespace dcf::system::testing
