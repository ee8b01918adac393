#include "tests/src/evse/api/evse_process.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

#include "src/authorization/authorization.hpp"
#include "src/evse/tstates/state_table.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/src/evse/api/scripted_process.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse {

using toolbox::Json;

void EvseCommandAccess::set_state(Evse& evse, std::string_view state_name) {
  evse._state_class.store(&tstates::get_state_class(state_name), std::memory_order_release);
}

redis_utils::ListenerThread EvseCommandAccess::command_listener(Evse& evse) {
  return evse._ri_volatile.subscribe_in_thread(
      "evse_command_req-" + std::to_string(evse._conn_id),
      [&evse](const toolbox::Json& msg) { evse._process_command(msg); });
}

namespace testing {
namespace {

constexpr std::string_view MODULE_CALLS = "evse_test:module_calls";

// The recording module, whose charge stops are also seen by the test process when they happen
// in a child.
class SharedRecordingModule : public dcf::testing::FakeCommModule {
 public:
  using FakeCommModule::FakeCommModule;
  void stop_ongoing_charge() override {
    volatile_server().rpush(MODULE_CALLS, {Json("stop_ongoing_charge()")});
    FakeCommModule::stop_ongoing_charge();
  }
};

}  // namespace

std::vector<std::string> EvseProcessTest::module_calls() {
  return volatile_server().lrange(MODULE_CALLS, 0, -1);
}

void EvseProcessTest::clear_module_calls() {
  volatile_server().delete_(Json(std::string(MODULE_CALLS)));
}

void EvseProcessTest::SetUp() {
  ChargingStoreTest::SetUp();
  const auto& pair = dcf::testing::RedisPair::get();
  authorization::Authorization::configure(pair.volatile_socket(), pair.persistent_socket());
}

void EvseProcessTest::TearDown() {
  for (pid_t child : std::vector<pid_t>(_children)) {
    stop(child);
  }
}

std::unique_ptr<Evse> EvseProcessTest::make_evse(int conn_id) {
  Evse::Parts parts{
      dcf::testing::RedisPair::get().volatile_socket(), [this](whitebeet::WhitebeetFlags& flags) {
        return std::unique_ptr<comm_module::CommModule>(new SharedRecordingModule(flags, calls));
      }};
  return std::make_unique<Evse>(power_stage, conn_id, std::move(parts));
}

pid_t EvseProcessTest::serve(Evse& evse, std::string_view state_name) {
  const std::string channel = "evse_command_req-" + std::to_string(evse.conn_id());
  if (!api::testing::wait_for_subscribers(channel, 0)) {  // an earlier child's listener is gone
    throw std::runtime_error(channel + " is still served");
  }
  const pid_t parent = ::getpid();
  const std::string state(state_name);
  const pid_t child = dcf::testing::start_child([&evse, state, parent] {
    sigset_t stop_signal;
    sigemptyset(&stop_signal);
    sigaddset(&stop_signal, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop_signal, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      return 1;
    }
    EvseCommandAccess::set_state(evse, state);
    redis_utils::ListenerThread listener = EvseCommandAccess::command_listener(evse);
    listener.start();
    int signal = 0;
    ::sigwait(&stop_signal, &signal);
    listener.stop();
    listener.join();
    return 0;
  });
  _children.push_back(child);
  if (!api::testing::wait_for_subscribers(channel, 1)) {
    throw std::runtime_error("the charging process does not serve " + channel);
  }
  return child;
}

int EvseProcessTest::stop(pid_t child) {
  std::erase(_children, child);
  dcf::testing::signal_process(child, SIGTERM);
  return dcf::testing::wait_child(child);
}

}  // namespace testing
}  // namespace dcf::evse
