// Delay from a write of a user setting in one process to the change callback in another.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bench/paired_medians.hpp"
#include "bench/raw_redis.hpp"
#include "config/handler.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/n_conns.hpp"

namespace {

using dcf::config::CfgChangeNotice;
using dcf::config::ChangeCallback;
using dcf::config::ConfigHandler;
using dcf::config::Json;

ConfigHandler& store() {
  static ConfigHandler* handler = [] {
    static dcf::testing::TempDir dir("dcf-bench-config");
    const auto path = dir.write("static.cfg", "[INTERNAL]\nn_connectors = 2\n");
    dcf::toolbox::NumConnectors::setup(path.string());
    auto& pair = dcf::testing::RedisPair::get();
    ConfigHandler::configure(
        path.string(), Json::parse(R"({"BASIC": {"power": {"default": 20000, "common": false}}})"),
        Json::parse(R"({"INTERNAL": {"n_connectors": {"default": 1, "common": true}}})"),
        Json::parse(R"({"OCPP": {"max_power": {"default": 0, "common": false}}})"),
        [](std::string_view) { return nullptr; },
        {pair.volatile_socket(), pair.persistent_socket()});
    return &ConfigHandler::instance();
  }();
  return *handler;
}

// A child process whose callback answers every change of BASIC power (connector 0) with one
// byte on a pipe; it ends when the parent closes its end of the stop pipe.
class Subscriber {
 public:
  Subscriber() {
    if (::pipe(_answers) != 0 || ::pipe(_stop) != 0) {
      std::abort();
    }
    _pid = ::fork();
    if (_pid == 0) {
      ::close(_answers[0]);
      ::close(_stop[1]);
      const int out = _answers[1];
      ConfigHandler::instance().subscribe_to_config_change(
          "BASIC", "power",
          ChangeCallback{"answer",
                         [out](const CfgChangeNotice&) {
                           const char b = 'x';
                           (void)!::write(out, &b, 1);
                         }},
          0);
      char b;
      while (::read(_stop[0], &b, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(_answers[1]);
    ::close(_stop[0]);
    // The child's listener subscribes on its own time: write until it answers.
    int value = -1;
    while (!answered(0.05)) {
      store().set_config("BASIC", "power", value--, 0);
    }
    while (answered(0.2)) {  // answers to the extra writes
    }
  }
  ~Subscriber() {
    ::close(_stop[1]);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    ::close(_answers[0]);
  }
  bool answered(double timeout_s) const {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(_answers[0], &fds);
    timeval tv{0, static_cast<suseconds_t>(timeout_s * 1e6)};
    if (::select(_answers[0] + 1, &fds, nullptr, nullptr, &tv) <= 0) {
      return false;
    }
    char b;
    return ::read(_answers[0], &b, 1) == 1;
  }
  void wait_answer() const {
    char b;
    (void)!::read(_answers[0], &b, 1);
  }

 private:
  int _answers[2];
  int _stop[2];
  pid_t _pid = -1;
};

void BM_SetConfigToCallbackInOtherProcess(benchmark::State& state) {
  store();
  Subscriber subscriber;
  int value = 0;
  for (auto _ : state) {
    store().set_config("BASIC", "power", ++value, 0);
    subscriber.wait_answer();
  }
}
BENCHMARK(BM_SetConfigToCallbackInOtherProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr const char* BARE_CHANNEL = "bench_cfg_change";
// The floor's notice: the length of the store's own, with a fixed value, so that its bytes are
// the same every time.
constexpr const char* BARE_NOTICE =
    R"({"section": "BASIC", "pty": "power", "value": 12345, "conn_id": 0})";

// A child process subscribed on a bare socket that answers every message of BARE_CHANNEL with
// one byte on a pipe (a first byte once it has subscribed); it reads each message's bytes and
// nothing more. Ended by a signal.
class BareSubscriber {
 public:
  BareSubscriber() {
    if (::pipe(_answers) != 0) {
      std::abort();
    }
    _pid = ::fork();
    if (_pid == 0) {
      ::close(_answers[0]);
      dcf::bench::RawRedis sub(dcf::testing::RedisPair::get().persistent_socket());
      sub.command({"SUBSCRIBE", BARE_CHANNEL});
      const std::size_t message =
          dcf::bench::RawRedis::request_bytes({"message", BARE_CHANNEL, BARE_NOTICE}).size();
      const char b = 'x';
      (void)!::write(_answers[1], &b, 1);
      for (;;) {
        sub.receive(message);
        (void)!::write(_answers[1], &b, 1);
      }
    }
    ::close(_answers[1]);
    wait_answer();  // subscribed
  }
  ~BareSubscriber() {
    dcf::testing::signal_process(_pid, SIGKILL);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    ::close(_answers[0]);
  }
  void wait_answer() const {
    char b;
    (void)!::read(_answers[0], &b, 1);
  }

 private:
  int _answers[2];
  pid_t _pid = -1;
};

// The change over its floor, what a change must cost at least on the same server: the value
// written (SET) and the change published, each request's bytes made once and written on a bare
// socket, and a subscriber in another process woken by it. The two alternate in one loop, so
// that load on the machine weighs on both alike (apart, the wake-ups of the other process on a
// busy machine vary more than the two differ).
void BM_ChangeOverBareSetPublish(benchmark::State& state) {
  store();
  Subscriber subscriber;
  BareSubscriber bare;
  dcf::bench::RawRedis writer(dcf::testing::RedisPair::get().persistent_socket());
  const auto set = writer.command({"SET", "bench_cfg:BASIC.power:0", "12345"});
  const auto publish = writer.command({"PUBLISH", BARE_CHANNEL, BARE_NOTICE});
  bare.wait_answer();  // the message of the publish's first exchange
  int value = 0;
  const dcf::bench::PairedMedians times = dcf::bench::paired_medians(
      state,
      [&] {
        writer.exchange(set);
        writer.exchange(publish);
        bare.wait_answer();
      },
      [&] {
        store().set_config("BASIC", "power", ++value, 0);
        subscriber.wait_answer();
      });
  state.counters["floor_us"] = times.bare_ns / 1000.0;
  state.counters["median_us"] = times.ours_ns / 1000.0;
  state.counters["floor_ratio"] = times.ratio();
}
BENCHMARK(BM_ChangeOverBareSetPublish)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
