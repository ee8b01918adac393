// Delay from a write of a user setting in one process to the change callback in another.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/handler.hpp"
#include "tests/fixtures/redis_pair.hpp"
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

}  // namespace
