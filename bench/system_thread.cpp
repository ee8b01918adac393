// The CPU share of one core that the supervisor's system thread takes over a quiet minute (no
// reboot due, no fault): its own passes, and the commands it runs (dmesg, sudo systemctl), which
// are counted apart. Real Redis servers of the test fixture; stand-ins for the commands; a fake
// /sys tree. DCF_BENCH_SECONDS shortens the minute.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "error_reporting/handler.hpp"
#include "log/log_handler.hpp"
#include "src/config/store_setup.hpp"
#include "src/utils/installation_settings.hpp"
#include "system/thread.hpp"
#include "task_monitor/task_monitor.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/n_conns.hpp"

namespace {

using dcf::testing::RedisPair;

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// CPU seconds (user + system) of this process and of its waited-for children.
std::pair<double, double> cpu_seconds() {
  rusage self{};
  rusage children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return {seconds_of(self.ru_utime) + seconds_of(self.ru_stime),
          seconds_of(children.ru_utime) + seconds_of(children.ru_stime)};
}

void BM_SystemThreadQuietMinute(benchmark::State& state) {
  const char* env = std::getenv("DCF_BENCH_SECONDS");
  const double span = env != nullptr ? std::atof(env) : 60.0;
  RedisPair& servers = RedisPair::get();
  servers.flush_all();
  ::setenv(dcf::utils::INSTALLATION_SETTINGS_ENV, DCF_SOURCE_DIR "/resources/installation.cfg", 1);
  const char* static_cfg = DCF_SOURCE_DIR "/resources/config_static.cfg";
  dcf::toolbox::NumConnectors::setup(static_cfg);
  dcf::morlan::config::configure_store(static_cfg,
                                       {servers.volatile_socket(), servers.persistent_socket()});
  dcf::config::ConfigHandler::instance().initialize();
  dcf::error_reporting::ErrorHandler::configure(
      {.volatile_sock = servers.volatile_socket(), .persistent_sock = servers.persistent_socket()});
  dcf::task_monitor::TaskMonitor::configure(servers.volatile_socket());
  dcf::system::Reboot::configure(servers.volatile_socket(), "03:00:00", 3600);
  dcf::testing::TempDir sys("dcf-sys");
  sys.write("class/hwmon/hwmon0/name", "cpu_thermal\n");
  sys.write("class/hwmon/hwmon0/temp1_input", "48500\n");
  dcf::system::System::set_sys_root(sys.path());
  dcf::testing::FakeTools tools;
  tools.add("dmesg");
  tools.add("systemctl", dcf::testing::FakeTools::Answer{"active\n"});
  for (const char* name :
       {"Reboot", "System", "SystemThread", "ErrorHandler", "TaskMonitor", "TimezoneSetter"}) {
    dcf::log::LogHandler::instance().get_logger(name).set_level(dcf::log::WARNING);
  }

  for (auto _ : state) {
    // No time-zone look-up leaves the machine: its source is a local port where nothing listens.
    dcf::system::SystemThreadOptions options;
    options.timezone.sources = {{"https://127.0.0.1:1/json", "timezone"}};
    dcf::system::SystemThread thread(options);
    const auto [self_before, children_before] = cpu_seconds();
    thread.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(span));
    const auto [self_after, children_after] = cpu_seconds();
    thread.stop();
    thread.join();
    state.counters["thread_core_share_pct"] = 100.0 * (self_after - self_before) / span;
    state.counters["commands_core_share_pct"] = 100.0 * (children_after - children_before) / span;
  }
}
BENCHMARK(BM_SystemThreadQuietMinute)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
