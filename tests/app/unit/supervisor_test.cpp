#include "app/supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/stop_signals.hpp"
#include "app/supervisor_run.hpp"
#include "log/logger.hpp"
#include "platform/stop_request.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/event.hpp"

namespace {

using dcf::app::Supervisor;
using dcf::app::WorkerThread;

constexpr const char* LOGGER = "supervisor_test";

// A child that waits for its signals with sigwait: the parent forks it with the signals blocked,
// so none is lost between the fork and the wait.
class FakeChild : public dcf::log::ChildProcess {
 public:
  enum class Ends { at_once, on_sigterm, on_sigusr1 };
  FakeChild(std::string type, Ends ends) : ChildProcess(std::move(type)), _ends(ends) {}

 protected:
  void run() override {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    for (;;) {
      if (_ends == Ends::at_once) {
        return;
      }
      int sig = 0;
      sigwait(&set, &sig);
      if ((sig == SIGTERM && _ends == Ends::on_sigterm) || sig == SIGUSR1) {
        return;  // the log writer's kind ignores SIGTERM
      }
    }
  }

 private:
  Ends _ends;
};

// A thread that makes its stop condition only when it starts (as the threads that cancel their
// tasks do): a stop asked for before its start reaches nothing. It ends after `stops_needed`
// stop requests; with `signal_on_first_stop` it sends its own process one more SIGTERM then.
class FakeThread : public WorkerThread {
 public:
  explicit FakeThread(std::string type, int stops_needed = 1, bool signal_on_first_stop = false)
      : _type(std::move(type)),
        _stops_needed(stops_needed),
        _signal_on_first_stop(signal_on_first_stop) {}
  ~FakeThread() override {
    if (_thread.joinable()) {
      _thread.join();
    }
  }
  const std::string& type_name() const override { return _type; }
  void start() override {
    _stops = 0;  // made at start
    _alive = true;
    _thread = std::thread([this] {
      while (_stops.load() < _stops_needed) {
        _changed.wait(std::chrono::milliseconds(10));
        _changed.clear();
        if (_signal_on_first_stop && _stops.load() == 1 && !_signalled.exchange(true)) {
          dcf::testing::signal_process(::getpid(), SIGTERM);
        }
      }
      _alive = false;
    });
  }
  void stop() override {
    ++_stops;
    _changed.set();
  }
  bool is_alive() const override { return _alive.load(); }
  void join() override { _thread.join(); }

 private:
  std::string _type;
  int _stops_needed;
  bool _signal_on_first_stop;
  std::atomic<int> _stops{0};
  std::atomic<bool> _alive{false};
  std::atomic<bool> _signalled{false};
  dcf::toolbox::Event _changed;
  std::thread _thread;
};

// A worker on the stoppable thread base, as the station's threads are.
class PollingThread : public dcf::toolbox::StopEventThread {
 public:
  PollingThread() : StopEventThread("SecondThread") {}
  ~PollingThread() override {
    stop();
    if (is_alive()) {
      join();
    }
  }

 protected:
  void run() override { _stop_event.wait(); }
};

class SupervisorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    dcf::app::stop_signals::restore_default({SIGTERM, SIGINT});
    dcf::app::stop_signals::take();
    dcf::platform::stop_request::clear();  // raised by the supervisor's stop
  }

  // Starts the children with the signals they wait for blocked, as FakeChild needs.
  static void start_processes(Supervisor& supervisor) {
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    supervisor.start_processes();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  dcf::testing::LogCapture capture{LOGGER};
  Supervisor supervisor{dcf::log::get_logger(LOGGER)};
};

using Ends = FakeChild::Ends;

TEST_F(SupervisorTest, StopSignalStopsEverythingInOrderWithTheLogWriterLast) {
  supervisor.threads().add("first", std::make_unique<FakeThread>("FirstThread"));
  supervisor.threads().add("second", dcf::app::make_worker<PollingThread>());
  supervisor.processes().add("evse-0", std::make_unique<FakeChild>("Evse", Ends::on_sigterm));
  supervisor.processes().add("log_writer",
                             std::make_unique<FakeChild>("LogWriter", Ends::on_sigusr1));
  supervisor.processes().add("web_app", std::make_unique<FakeChild>("WebApp", Ends::at_once));
  start_processes(supervisor);
  auto& entries = supervisor.processes().entries();
  dcf::log::ChildProcess& evse = *entries[0].second;
  dcf::log::ChildProcess& writer = *entries[1].second;
  dcf::log::ChildProcess& web = *entries[2].second;
  ASSERT_TRUE(web.join());  // ended and collected: its process id is no longer ours

  supervisor.install_signal_handlers();
  supervisor.start_threads();
  dcf::testing::signal_process(::getpid(), SIGTERM);
  supervisor.join_threads();
  EXPECT_TRUE(writer.is_alive());  // SIGTERM does not end the log writer
  supervisor.join_processes();
  supervisor.kill_log_writer();

  EXPECT_FALSE(writer.is_alive());
  EXPECT_EQ(evse.exit_code(), 0);
  EXPECT_EQ(writer.exit_code(), 0);
  const std::string evse_pid = std::to_string(evse.pid());
  const std::string web_pid = std::to_string(web.pid());
  // Whether a wait is needed depends on whether the thread or child ended before its turn.
  const auto waited = [&](const std::string& waiting, const std::string& dead) {
    return capture.contains(dcf::log::DEBUG, waiting) ? waiting : dead;
  };
  const std::string evse_wait = "Waiting Evse process(" + evse_pid + ") to stop ...";
  std::vector<std::string> expected = {
      // The signal is handled while the main thread waits for the first thread.
      "Waiting FirstThread thread to stop ...",
      "Received SIGTERM. Stopping VA Virired gracefully ...",
      "Stopping all threads ...",
      "Calling FirstThread stop ...",
      "Calling SecondThread stop ...",
      "Stopping all processes ...",
      "Sending SIGTERM to process Evse ...",
      "Sending SIGTERM to process LogWriter ...",
      waited("Waiting SecondThread thread to stop ...", "SecondThread thread is already dead"),
      "All threads have stopped",
      "Waiting for all processes to stop ...",
  };
  if (capture.contains(dcf::log::DEBUG, evse_wait)) {
    expected.push_back(evse_wait);
    expected.push_back("Evse process(" + evse_pid + ") has stopped");
  } else {
    expected.push_back("Evse process(" + evse_pid + ") is already dead");
  }
  expected.push_back("WebApp process(" + web_pid + ") is already dead");
  expected.push_back("All processes have stopped");
  expected.push_back("Sending 'SIGUSR1' to log writer process");
  EXPECT_EQ(capture.messages(), expected);
  EXPECT_TRUE(
      capture.contains(dcf::log::CRITICAL, "Received SIGTERM. Stopping VA Virired gracefully ..."));
  EXPECT_TRUE(capture.contains(dcf::log::INFO, "All processes have stopped"));
}

TEST_F(SupervisorTest, StopBeforeTheThreadsStartIsHonouredWhenTheyStart) {
  supervisor.threads().add("late", std::make_unique<FakeThread>("LateThread"));
  supervisor.processes().add("log_writer",
                             std::make_unique<FakeChild>("LogWriter", Ends::on_sigusr1));
  // Nothing started yet: no thread to reach and no process id to signal.
  supervisor.stop();
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Stopping all threads ...", "Calling LateThread stop ...",
                                      "Stopping all processes ..."}));
  supervisor.start_threads();
  supervisor.join_threads();  // would wait for ever if the stop were lost
  supervisor.join_processes();
  supervisor.kill_log_writer();  // a log writer never started: no signal, no line
  EXPECT_EQ(capture.messages().back(), "All processes have stopped");
}

TEST_F(SupervisorTest, SecondSignalDuringTheWaitRepeatsTheWholeStop) {
  supervisor.threads().add("stubborn", std::make_unique<FakeThread>("StubbornThread", 2, true));
  supervisor.processes().add("evse-0", std::make_unique<FakeChild>("Evse", Ends::on_sigterm));
  start_processes(supervisor);
  supervisor.install_signal_handlers();
  supervisor.start_threads();
  dcf::testing::signal_process(::getpid(), SIGINT);
  supervisor.join_threads();
  supervisor.join_processes();

  int received = 0;
  int thread_stops = 0;
  for (const std::string& line : capture.messages()) {
    received += line == "Received SIGINT. Stopping VA Virired gracefully ..." ||
                line == "Received SIGTERM. Stopping VA Virired gracefully ...";
    thread_stops += line == "Calling StubbornThread stop ...";
  }
  EXPECT_EQ(received, 2);
  EXPECT_EQ(thread_stops, 2);
  EXPECT_TRUE(
      capture.contains(dcf::log::CRITICAL, "Received SIGINT. Stopping VA Virired gracefully ..."));
}

TEST_F(SupervisorTest, InterruptBeforeTheHandlersBreaksTheStartOff) {
  dcf::app::stop_signals::record({SIGINT});
  dcf::testing::signal_process(::getpid(), SIGINT);
  EXPECT_THROW(supervisor.check_signals(), dcf::app::KeyboardInterrupt);
  supervisor.stop();  // what the entry's handler does next, with empty tables
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Stopping all threads ...", "Stopping all processes ..."}));
}

TEST_F(SupervisorTest, ErrorAfterTheChildrenStartedStillStopsThemWithTheLogWriterLast) {
  struct Case {
    bool interrupt;
    int status;
    std::string first_line;
  };
  for (const Case& c : {Case{false, 1, "Application unknown exception. boom"},
                        Case{true, 0, "Received keyboard interrupt!"}}) {
    capture.clear();
    Supervisor guarded(dcf::log::get_logger(LOGGER));
    guarded.threads().add("never", std::make_unique<FakeThread>("NeverStartedThread"));
    guarded.processes().add("evse-0", std::make_unique<FakeChild>("Evse", Ends::on_sigterm));
    guarded.processes().add("log_writer",
                            std::make_unique<FakeChild>("LogWriter", Ends::on_sigusr1));
    const int status = guarded.run_guarded([&](Supervisor& supervisor) {
      start_processes(supervisor);
      if (c.interrupt) {
        throw dcf::app::KeyboardInterrupt();
      }
      throw dcf::RuntimeError("boom");
    });
    EXPECT_EQ(status, c.status);
    for (auto& [name, child] : guarded.processes().entries()) {
      EXPECT_FALSE(child->is_alive()) << name;
      EXPECT_EQ(child->exit_code(), 0) << name;  // ended by its own signal, not killed
    }
    const std::vector<std::string> lines = capture.messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().substr(0, c.first_line.size()), c.first_line);
    EXPECT_EQ(lines.back(), "Sending 'SIGUSR1' to log writer process");
    EXPECT_TRUE(capture.contains(dcf::log::DEBUG, "Sending SIGTERM to process Evse ..."));
    EXPECT_TRUE(capture.contains(dcf::log::DEBUG, "NeverStartedThread thread is already dead"));
    EXPECT_TRUE(capture.contains(dcf::log::INFO, "All processes have stopped"));
    TearDown();
  }
}

// A child that ends at once, with a status one above that of the run it replaces (1 for the
// first run): each run shows what it was told of the one before.
class DyingChild : public dcf::log::ChildProcess {
 public:
  DyingChild() : ChildProcess("DyingChild") {}

 protected:
  void run() override {
    std::fflush(nullptr);
    ::_exit(replaced() ? replaced()->exit_code + 1 : 1);
  }
};

// How many lines begin with `text`.
std::size_t lines_beginning(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : lines) {
    n += line.rfind(text, 0) == 0;
  }
  return n;
}

TEST_F(SupervisorTest, AChildThatKeepsEndingIsStartedAgainAfterGrowingPauses) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds steady_run;
    std::vector<std::string> pauses;
  };
  const Case cases[] = {
      {"each end in a row doubles the pause up to the longest",
       milliseconds(60000),
       {"50 ms", "100 ms", "200 ms", "200 ms"}},
      {"an end after a steady run starts the row again",
       milliseconds(0),
       {"50 ms", "50 ms", "50 ms", "50 ms"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    Supervisor watched(dcf::log::get_logger(LOGGER));
    watched.set_restart_policy({milliseconds(50), milliseconds(200), c.steady_run});
    watched.threads().add("waiter", std::make_unique<FakeThread>("WaiterThread"));
    watched.processes().add("dying", std::make_unique<DyingChild>());
    watched.processes().add("log_writer",
                            std::make_unique<FakeChild>("LogWriter", Ends::on_sigusr1));
    const std::string again = "Starting DyingChild process dying again in ";
    const std::string started = "Started DyingChild process dying again(";
    // Stops the supervisor once the child has been started again four times.
    const auto begin = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration until_fourth{};
    std::thread stopper([&] {
      dcf::testing::wait_until([&] { return lines_beginning(capture.messages(), started) >= 4; });
      until_fourth = std::chrono::steady_clock::now() - begin;
      dcf::testing::signal_process(::getpid(), SIGTERM);
    });
    start_processes(watched);
    watched.install_signal_handlers();
    watched.start_threads();
    watched.join_threads();
    watched.join_processes();
    watched.kill_log_writer();
    watched.end_fork_server();
    stopper.join();

    const std::vector<std::string> lines = capture.messages();
    std::vector<std::string> pauses;
    std::vector<std::string> ends;
    for (const std::string& line : lines) {
      if (line.rfind(again, 0) == 0 && pauses.size() < 4) {
        pauses.push_back(line.substr(again.size()));
      }
      const std::size_t code = line.find(") ended unexpectedly with exit code ");
      if (line.rfind("DyingChild process dying(", 0) == 0 && code != std::string::npos) {
        ends.push_back(line.substr(code + 36));
      }
    }
    EXPECT_EQ(pauses, c.pauses);
    // Every run was told the status of the one before.
    ASSERT_GE(ends.size(), 4U);
    EXPECT_EQ(std::vector<std::string>(ends.begin(), ends.begin() + 4),
              (std::vector<std::string>{"1", "2", "3", "4"}));
    // The pauses were kept (no start came early).
    milliseconds least{0};
    for (const std::string& pause : c.pauses) {
      least += milliseconds(std::stoi(pause));
    }
    EXPECT_GE(until_fourth, least);
    // Nothing is started again once the stop has come, and the stop itself is no end to report.
    const auto stop = std::find(lines.begin(), lines.end(),
                                "Received SIGTERM. Stopping VA Virired gracefully ...");
    ASSERT_NE(stop, lines.end());
    for (auto line = stop; line != lines.end(); ++line) {
      EXPECT_EQ(line->rfind(started, 0), std::string::npos) << *line;
      EXPECT_EQ(line->find("ended unexpectedly"), std::string::npos) << *line;
    }
    EXPECT_EQ(lines.back(), "Sending 'SIGUSR1' to log writer process");
    TearDown();
  }
}

TEST(ConstantsLine, SecretsAreMasked) {
  const dcf::toolbox::Json constants = {
      {"log_level", 10},
      {"master_user", {{"username", "kastel"}, {"password", "pelto_waverly"}}},
      {"secret_key", "Grey gulls drift south"}};
  EXPECT_EQ(dcf::app::constants_log_line(constants),
            "Application constants: {'log_level': 10, 'master_user': {'username': 'kastel', "
            "'password': '***'}, 'secret_key': '***'}");
}

}  // namespace
