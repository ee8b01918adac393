#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/ocpp/morlan_adapter.hpp"
#include "tests/authorization/auth_fixture.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/evse/api/scripted_process.hpp"

namespace dcf::morlan::ocpp::testing {

using dcf::ocpp16::ConnectorState;
using toolbox::Json;

// Whether this test process runs with a /home of its own (entered by main before any thread),
// where the station's static configuration file can be written.
bool private_home();
void enter_private_home();
// The station's configuration store and authorisation, the charging side's records and the reboot
// planner on the Redis pair; once per process.
void prepare_station();
// Empties the folder of the connectors' synced keeps (beside the stores, which tests flush).
void remove_synced_keeps();
// Writes the station's static configuration file (the example file with `n` connectors).
void write_station_file(int n);

// The charging processes of the two connectors on their command channels: each answers
// GetChargerState with the state set for its connector (a null state gives no state), or stays
// silent while none is set.
class ChargingProcesses {
 public:
  ChargingProcesses();
  // The state that connector `conn_id` answers with; nullopt: no answer at all.
  void set(int conn_id, std::optional<Json> state);
  // Answers with an error instead of a state.
  void fail(int conn_id);
  // The requests connector `conn_id` received.
  int asked(int conn_id) const;

 private:
  struct Script {
    mutable std::mutex mutex;  // guards state and error
    std::optional<Json> state;
    bool error = false;
    std::atomic<int> asked = 0;
  };
  std::vector<std::unique_ptr<Script>> _scripts;
  std::vector<std::unique_ptr<evse::api::testing::ScriptedProcess>> _processes;
};

// A station of two connectors on the Redis pair: the real authorisation and configuration
// store (see AuthTest: both unlocked, OCPP off, RFID on, manual clock), scripted charging
// processes and the adapter, with the lines of its logger recorded.
class AdapterTest : public authorization::testing::AuthTest {
 public:
  void SetUp() override;
  void TearDown() override;

  MorlanAdapter& adapter() { return *_adapter; }
  // A new adapter in place of the one in use.
  void rebuild_adapter();
  // The connector's BASIC locked as the store holds it.
  Json locked_value(int conn_id);
  // The pending scheduled availability requests, field -> value.
  Json scheduled();
  bool adapter_logged(int level, const std::string& message) const {
    return adapter_log->contains(level, message);
  }

  ChargingProcesses processes;
  std::unique_ptr<dcf::testing::LogCapture> adapter_log;

 private:
  std::unique_ptr<MorlanAdapter> _adapter;
};

}  // namespace dcf::morlan::ocpp::testing
