// Forks while other threads of the process are busy with the shared services: the child must
// never inherit something half done by another thread (a lazily built object, a lock of ours or
// of a library) and so must always finish.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "platform/clock.hpp"
#include "platform/fork_gate.hpp"
#include "redis_utils/listener_thread.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/singleton.hpp"
#include "toolbox/stop_event_thread.hpp"

namespace dcf::redis_utils {
namespace {

using testing::RedisPair;

constexpr int kRounds = 60;
constexpr int kBusyThreads = 4;
constexpr unsigned kChildPatience = 20;  // seconds; a hung child ends with SIGALRM instead

struct Service : toolbox::Singleton<Service> {
  std::string name = "service";
};
struct PerProcess : toolbox::ProcessSingleton<PerProcess> {
  int pid = ::getpid();
};

// One round of what a worker does with the shared services, each call a first one where it can
// be: a fresh logger name, a fresh pool (its own path), a fresh connection.
void use_services(const std::string& socket, int thread, int round, int i) {
  platform::clock().time();
  platform::clock().monotonic();
  const std::string tag =
      std::to_string(thread) + "." + std::to_string(round) + "." + std::to_string(i);
  log::get_logger("fork.busy." + tag).info("busy " + tag);
  Service::instance();
  PerProcess::instance();
  const RedisInterface ri(i % 2 == 0 ? socket : socket + "/" + tag);  // the second has no server
  try {
    ri.set("fork:" + tag, i);
  } catch (const dcf::ConnectionError&) {
  }
}

// In the child: the same services, used from the forking thread.
int child_body(const std::string& socket) {
  ::alarm(kChildPatience);
  platform::clock().time();
  log::get_logger("fork.child").warning("");
  if (Service::instance().name != "service" || PerProcess::instance().pid != ::getpid()) {
    return 1;
  }
  const RedisInterface ri(socket);
  return ri.ping() ? 0 : 2;
}

class BusyWorker : public toolbox::StopEventThread {
 public:
  BusyWorker(std::string socket, int id)
      : StopEventThread("BusyWorker"), _socket(std::move(socket)), _id(id) {}
  ~BusyWorker() override {
    _stop_event.set();
    join();
  }

 protected:
  void run() override {
    for (int i = 0; !_stop_event.is_set(); ++i) {
      use_services(_socket, _id, 0, i);
    }
  }

 private:
  std::string _socket;
  int _id;
};

TEST(ForkSafety, ChildrenForkedWhileThreadsUseTheServicesAlwaysFinish) {
  const std::string socket = RedisPair::get().volatile_socket();
  for (int round = 0; round < kRounds; ++round) {
    // Fresh threads each round, so that forks meet their first calls as well as later ones.
    std::vector<ListenerThread> listeners;
    std::vector<std::unique_ptr<BusyWorker>> workers;
    for (int t = 0; t < kBusyThreads; ++t) {
      listeners.emplace_back("busy", [&socket, t, round](const std::atomic<bool>& stop) {
        for (int i = 0; !stop.load(); ++i) {
          use_services(socket, t, round, i);
        }
      });
      listeners.back().start();
      workers.push_back(std::make_unique<BusyWorker>(socket, kBusyThreads + t));
      workers.back()->start();
    }
    const int rc = testing::run_in_child([&socket] { return child_body(socket); });
    ASSERT_EQ(rc, 0) << "round " << round << (rc == 128 + SIGALRM ? ": the child hung" : "");
  }
}

// A listener started before a fork: the child's copy of it is not its own, so the child's stop()
// must not reach the parent's thread (a readable wake-up descriptor would end every one of its
// waits at once from then on), while the parent's own stop still does.
TEST(ForkSafety, AChildsStopOfAnInheritedListenerLeavesTheParentsThreadAsleep) {
  std::atomic<int> wake_fd{-1};
  std::atomic<bool> woken{false};
  ListenerThread listener("inherited", [&](const std::atomic<bool>&) {
    wake_fd = ListenerThread::wake_fd();
    pollfd wait{wake_fd.load(), POLLIN, 0};
    const platform::ForkQuiet quiet;  // a fork may happen meanwhile, as in every such wait
    woken = ::poll(&wait, 1, -1) == 1;
  });
  listener.start();
  ASSERT_TRUE(dcf::testing::wait_until([&] { return wake_fd.load() >= 0; }));
  const pid_t child = dcf::testing::start_child([&] {
    listener.stop();  // the copy's stop; the copy's thread does not exist here
    return 0;
  });
  EXPECT_EQ(dcf::testing::wait_child(child), 0);
  pollfd readable{wake_fd.load(), POLLIN, 0};
  EXPECT_EQ(::poll(&readable, 1, 0), 0);
  EXPECT_FALSE(woken.load());
  listener.stop();
  listener.join();
  EXPECT_TRUE(woken.load());
}

}  // namespace
}  // namespace dcf::redis_utils
