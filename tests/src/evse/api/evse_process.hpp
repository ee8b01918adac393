#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "redis_utils/listener_thread.hpp"
#include "src/evse/evse.hpp"
#include "tests/fixtures/device_fakes.hpp"
#include "tests/src/evse/charging_store.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse {

// What the command tests need of a charging process object besides its public face.
struct EvseCommandAccess {
  static void process_command(Evse& evse, const toolbox::Json& msg) { evse._process_command(msg); }
  // Makes `state_name` the state that tstate() names.
  static void set_state(Evse& evse, std::string_view state_name);
  // The process's listener on its request channel, not yet started.
  static redis_utils::ListenerThread command_listener(Evse& evse);
  static whitebeet::WhitebeetFlags& flags(Evse& evse) { return *evse._wb_flags; }
};

namespace testing {

// Points the charging side's records (and EvseApi) at the Redis pair; a member before the API.
struct StoreSocketsSet {
  StoreSocketsSet() { charging_store(); }
};

// Charging process objects built as the supervisor builds them, on the recording device fakes
// and the Redis pair; serve() runs one's command listener in a forked child, as the running
// process does.
class EvseProcessTest : public ChargingStoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<Evse> make_evse(int conn_id);
  // A child that puts `evse` in `state_name` and answers its request channel until stop(); back
  // once the channel is served.
  pid_t serve(Evse& evse, std::string_view state_name);
  // Stops the child and waits for its end; its exit status (0 for an orderly end).
  int stop(pid_t child);
  // The calls of the module's charge stop, in any process, in order.
  static std::vector<std::string> module_calls();
  static void clear_module_calls();

  dcf::testing::DeviceCalls calls;
  dcf::testing::FakePowerStage power_stage{calls};

 private:
  std::vector<pid_t> _children;
};

}  // namespace testing
}  // namespace dcf::evse
