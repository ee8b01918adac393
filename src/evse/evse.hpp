#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "log/child_process.hpp"
#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "src/authorization/authorization.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/comm_module/comm_module.hpp"
#include "src/evse/emergency_view.hpp"
#include "src/evse/reset_type.hpp"
#include "src/evse/tstates/state_table.hpp"
#include "src/evse/whitebeet/whitebeet_flags.hpp"
#include "src/stm32/power_stage.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/event.hpp"
#include "toolbox/json.hpp"
#include "toolbox/thread_table.hpp"

namespace dcf::evse {

// The power stage did not report ready in time after a device reset.
class RebootTimeout : public dcf::Error {
 public:
  using Error::Error;
};

// The charging process of one connector. The supervisor builds it before the fork: the
// constructor opens no device, starts no thread and subscribes to nothing; in the supervisor the
// object then only serves as the child's handle. The child runs run(): the devices brought up,
// the workers started, the state machine stepped until a stop signal.
class Evse : public log::ChildProcess {
  // Tests of the command protocol reach the callback, the client and the state name through it.
  friend struct EvseCommandAccess;

 public:
  // The connector's session flags and module driver, made by the constructor: by default the
  // flags on the volatile server of the constants and the production driver around them.
  struct Parts {
    std::string volatile_socket;
    std::function<std::unique_ptr<comm_module::CommModule>(whitebeet::WhitebeetFlags&)> make_module;
  };

  // Registers the connector's reboot check (EvseApi::can_reboot with this conn_id) last.
  Evse(morlan::stm32::PowerStage& spi_stm32, int conn_id);
  Evse(morlan::stm32::PowerStage& spi_stm32, int conn_id, Parts parts);
  ~Evse() override;

  int conn_id() const { return _conn_id; }
  // The current state's name ("TIdle", "T25"), or "NoneType" before the first state. Safe from
  // any thread while the main loop switches: it reads one pointer to a name that never changes.
  std::string_view tstate() const noexcept;
  // Asks the driver to stop an ongoing charge; it acts only while a charge runs. Failures of the
  // driver reach the caller.
  void evse_stop();

 protected:
  void run() override;

 private:
  // Executes one command of the request channel and publishes its answer on the request's answer
  // channel: the request's members as received, then "response" {"error", "timestamp", "data"}.
  // A request that cannot be rebuilt as a command throws and gets no answer.
  void _process_command(const toolbox::Json& msg);

  log::Logger& _logger;
  const int _conn_id;
  morlan::stm32::PowerStage& _spi_stm32;
  std::unique_ptr<whitebeet::WhitebeetFlags> _wb_flags;
  std::unique_ptr<comm_module::CommModule> _whitebeet;
  authorization::Authorization& _authorization;
  redis_utils::RedisInterface _ri_volatile;
  toolbox::Event _stop_event;

  // The current state; replaced as a whole, on the main thread only.
  std::unique_ptr<tstates::TBase> _actual_state;
  // The class of the current state: what tstate() reads from other threads.
  std::atomic<const tstates::StateClass*> _state_class{nullptr};
  std::unique_ptr<Charge> _charge;
  // The workers, in start order; the main loop reaches two of them through their views.
  toolbox::ThreadTable _threads;
  EmergencyView* _emergency = nullptr;
  LedCacheView* _led_controller = nullptr;
};

}  // namespace dcf::evse
