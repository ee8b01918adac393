// One password check of the set-up log-in with the chosen hash limits, against the command API
// round trip that fetches the stored pair (GetConfigCommand, listener in this process, on the
// Redis pair); and the memory one check takes, measured in a process of its own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "api/chargebox.hpp"
#include "api/command_registry.hpp"
#include "bench/floor.hpp"
#include "config/password_hash.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/config/station_store.hpp"

namespace {

void BM_GetConfigCommandRoundTrip(benchmark::State& state) {
  dcf::testing::RedisPair::get().flush_all();
  dcf::morlan::config::testing::station_store().initialize();
  dcf::api::ChargeboxApi api;
  api.initialize(std::make_unique<dcf::redis_utils::RedisInterface>(
      dcf::testing::RedisPair::get().volatile_socket()));
  api.register_command<dcf::api::GetConfigCommand>();
  // The listener is subscribed before the first request goes out.
  dcf::testing::wait_until([] {
    return dcf::testing::RedisPair::get()
               .volatile_server()
               .command({"PUBSUB", "NUMSUB", "evse_command_req"})
               .find(":1\r\n") != std::string::npos;
  });
  for (auto _ : state) {
    benchmark::DoNotOptimize(api.call(dcf::api::GetConfigCommand("NETWORK", "user_pass")));
  }
  api.shutdown();
}
BENCHMARK(BM_GetConfigCommandRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PasswordCheck(benchmark::State& state) {
  const dcf::toolbox::Json stored = dcf::config::hash_password("the-set-up-password");
  for (auto _ : state) {
    benchmark::DoNotOptimize(dcf::config::matches_stored_password(stored, "a-typed-password"));
  }
}
BENCHMARK(BM_PasswordCheck)->UseRealTime()->Unit(benchmark::kMillisecond);

long peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

void BM_PasswordCheckMemory(benchmark::State& state) {
  const std::string stored = dcf::config::hash_password("the-set-up-password");
  long grown = -1;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t child = dcf::testing::start_child([&] {
      const long before = peak_kib();
      (void)dcf::config::matches_stored_password(stored, "a-typed-password");
      const long delta = peak_kib() - before;
      (void)!::write(fds[1], &delta, sizeof delta);
      return 0;
    });
    (void)!::read(fds[0], &grown, sizeof grown);
    ::close(fds[0]);
    ::close(fds[1]);
    dcf::testing::wait_child(child);
  }
  state.counters["check_peak_growth_kib"] = static_cast<double>(grown);
}
BENCHMARK(BM_PasswordCheckMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

DCF_BENCH_FLOOR(BM_PasswordCheck, BM_GetConfigCommandRoundTrip);

}  // namespace
