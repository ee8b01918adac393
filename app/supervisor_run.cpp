#include "app/supervisor_run.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/chargebox.hpp"
#include "api/command_registry.hpp"
#include "app/rfid_setup.hpp"
#include "app/stage_rest.hpp"
#include "app/task_monitor.hpp"
#include "cloudiot/handler.hpp"
#include "cloudiot/thread.hpp"
#include "config/handler.hpp"
#include "config/log_level.hpp"
#include "hardware/power_loss_detector.hpp"
#include "log/live/websocket_server.hpp"
#include "log/log_handler.hpp"
#include "log/log_writer.hpp"
#include "log/mask.hpp"
#include "network/network.hpp"
#include "network/thread.hpp"
#include "rfid/thread.hpp"
#include "src/api/command_registry.hpp"
#include "src/bluetooth/bluetooth.hpp"
#include "src/cloudiot/direct_methods/add_direct_methods.hpp"
#include "src/config/external_pty_hooks/external_pty_hooks.hpp"
#include "src/config/store_setup.hpp"
#include "src/evse/evse.hpp"
#include "src/ocpp/morlan_ocpp_thread.hpp"
#include "src/stm32/firmware_loading_thread.hpp"
#include "src/stm32/mock_stm32.hpp"
#include "src/stm32/rest.hpp"
#include "src/stm32/stm32.hpp"
#include "src/updater/update_list.hpp"
#include "src/utils/constants.hpp"
#include "src/utils/installation_settings.hpp"
#include "src/webserver/morlan_webserver_provider.hpp"
#include "system/charges.hpp"
#include "system/reboot.hpp"
#include "system/thread.hpp"
#include "toolbox/appupdater/app_updater.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/n_conns.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/spi_lock_manager.hpp"
#include "toolbox/syscaller.hpp"
#include "toolbox/tagmap.hpp"
#include "toolbox/versionmanager/version_manager.hpp"
#include "updater/updater.hpp"
#include "webserver/webapp.hpp"

namespace dcf::app {
namespace {

using toolbox::Json;
using utils::get_constant;

constexpr int N_SPI_BUSES = 2;

// Made once by the supervisor before it forks; every charging process works on its copy.
std::unique_ptr<morlan::stm32::PowerStage> the_power_stage;

std::string constant_text(std::initializer_list<std::string_view> keys) {
  return get_constant(keys).get<std::string>();
}

void make_power_stage() {
  if (utils::loaded_environment() == "emulator") {
    the_power_stage = std::make_unique<morlan::stm32::MockSpiStm32>();
  } else {
    the_power_stage = std::make_unique<morlan::stm32::SpiStm32>();
  }
}

// A station that ended without its stop (the whole service killed, the controller cut off alone)
// leaves the power stage on its last set-points: nothing on the board drops them while the
// program is gone. So the link is made and the stage brought to rest as soon as the board's
// settings are read, before the slower steps of the start. The start-up updates change nothing
// the link uses until the next boot; a board that cannot be reached yet (its SPI bus and device
// rules are among what the updates install) gets the updates first and the link after them, as
// the charging processes need it.
void bring_power_stage_to_rest_first(log::Logger& logger) {
  try {
    make_power_stage();
  } catch (...) {
    logger.warning("The power stage cannot be reached before the start-up updates. " +
                   current_error_text());
    return;
  }
  // A stage that the last stop held in reset boots from zero set-points now that the link has
  // let go of its reset line: until its firmware runs (ready) it drives nothing and answers
  // nothing, and the charging processes reset it again before they charge.
  bool booting = false;
  try {
    booting = !the_power_stage->poll_ready();
  } catch (...) {  // a line that cannot be read tells nothing: the rest is tried
  }
  if (booting) {
    logger.info("The power stage is starting from a reset: it drives no output");
    return;
  }
  morlan::stm32::bring_to_rest(*the_power_stage, logger,
                               "Bringing the power stage to 0 A and idle at the start");
}

// The supervisor is the last process of the station: a stage that still owes its zero once
// every charging process has ended would drive its output with nobody watching, so it is held
// in reset until the next start takes it.
void hold_owed_stage(log::Logger& logger) {
  if (!the_power_stage || !the_power_stage->zero_owed()) {
    return;
  }
  if (the_power_stage->hold_in_reset()) {
    logger.error(
        "The power stage has not taken its zero: held in reset, it drives no output until the "
        "next start");
  }
}

std::vector<std::pair<std::string, std::string>> tag_pairs(const Json& rows) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(rows.size());
  for (const Json& row : rows) {
    pairs.emplace_back(row.at(0).get<std::string>(), row.at(1).get<std::string>());
  }
  return pairs;
}

// The shared services of the supervisor, in their order; children forked later inherit them.
void configure_services(Supervisor& supervisor) {
  log::Logger& logger = supervisor.logger();

  toolbox::VersionManager::set_version_file_path(constant_text({"version_file_path"}));
  toolbox::VersionManager& vm = toolbox::VersionManager::instance();
  vm.initialize();
  logger.info("**********  Welcome to VA Virired v" + vm.version() + "  **********");
  supervisor.check_signals();

  toolbox::SpiLockManager::initialize(N_SPI_BUSES);
  TaskMonitor::configure(constant_text({"redis", "volatile_socket"}));
  toolbox::NumConnectors::setup(constant_text({"static_cfg_path"}));
  toolbox::TagMap::set_map(tag_pairs(get_constant("tag_cfg")));
  morlan::config::configure_store(constant_text({"static_cfg_path"}));
  supervisor.check_signals();
  config::ConfigHandler& ch = config::ConfigHandler::instance();
  ch.initialize();
  bring_power_stage_to_rest_first(logger);
  supervisor.check_signals();
  std::vector<std::string> device_ids;
  for (int conn_id = 0; conn_id < toolbox::NumConnectors::get(); ++conn_id) {
    const toolbox::Json id = ch.get_static_config("IOT", "device_id", conn_id);
    device_ids.push_back(id.is_string() ? id.get<std::string>() : toolbox::py_str(id));
  }
  system::Charges::configure(constant_text({"redis", "persistent_socket"}), std::move(device_ids));
  system::Reboot::configure(constant_text({"redis", "volatile_socket"}),
                            constant_text({"reboot_time"}),
                            get_constant("reboot_variance").get<int64_t>());
  supervisor.check_signals();

  log::LogHandler::instance().set_log_level_cfg(
      config::log_level_cfg_from(ch.get_config("BASIC", "log_level"), logger));
  logger.debug(constants_log_line(utils::get_constant_dict()));
  supervisor.check_signals();

  configure_rfid(logger, ch);
  supervisor.check_signals();
  morlan::config::ExternalPropertyHooks::install();
  supervisor.check_signals();

  appupdater::AppUpdater::set_public_key(
      utils::read_installation_settings(utils::installation_settings_path()).update_public_key);
  appupdater::AppUpdater::instance().initialize(constant_text({"home_dir"}),
                                                constant_text({"dc_faxon_dir"}),
                                                constant_text({"dc_faxon_zip_dir"}));
  supervisor.check_signals();
  // The start-up system updates, to the end, before the cloud and network links.
  updater::Updater start_up_updater;
  start_up_updater.set_updates(morlan::updater::get_updates());
  start_up_updater.update();
  supervisor.check_signals();
  morlan::cloudiot::add_direct_methods();
  cloudiot::CloudIoTHandler::setup(get_constant("iot_hub_max_messages").get<std::int64_t>());
  network::Network::set_configuration(constant_text({"log", "rotated_log_dir"}),
                                      get_constant("access_point_cfg"));
  if (!the_power_stage) {
    make_power_stage();
  }
  supervisor.check_signals();
}

std::unique_ptr<log::LogWriter> make_log_writer() {
  log::LogWriterOptions options;
  options.log_file = constant_text({"log", "log_file"});
  options.rotated_log_dir = constant_text({"log", "rotated_log_dir"});
  options.max_log_size = get_constant("log", "max_log_size").get<std::uint64_t>();
  options.max_log_folder_size = get_constant("log", "max_log_folder_size").get<std::uint64_t>();
  options.subscribe_power_loss =
      hardware::power_loss_hook(constant_text({"redis", "volatile_socket"}));
  return std::make_unique<log::LogWriter>(*log::LogHandler::get_logging_queue(),
                                          std::move(options));
}

// The command API on the volatile server, holding every command before any child is forked.
void set_up_command_api() {
  api::ChargeboxApi& cb_api = api::ChargeboxApi::instance();
  cb_api.initialize(
      std::make_unique<redis_utils::RedisInterface>(constant_text({"redis", "volatile_socket"})));
  morlan::api::register_project_api_commands(cb_api);
  api::register_shared_api_commands(cb_api);
}

// Stops and joins the command API's listener and workers when `run` ends, whichever way.
struct CommandApiStop {
  CommandApiStop() = default;
  CommandApiStop(const CommandApiStop&) = delete;
  CommandApiStop& operator=(const CommandApiStop&) = delete;
  ~CommandApiStop() { api::ChargeboxApi::instance().shutdown(); }
};

// Whether a reboot was asked for. A volatile server that does not answer (stalled) asks for
// none: the stop goes on without it.
bool reboot_asked() {
  try {
    return system::Reboot::instance().reboot_in_progress();
  } catch (const dcf::ConnectionError& e) {
    log::LogHandler::instance()
        .get_logger("__main__")
        .error(std::string("Cannot read the reboot status: ") + e.what());
    return false;
  }
}

void fill_tables(Supervisor& supervisor, StageRest& stage_rest) {
  supervisor.threads().add("rfid", make_worker<rfid::RfidThread>());
  supervisor.threads().add("system", make_worker<system::SystemThread>());
  // Its constructor restarts the Bluetooth service; the bus opens only when the thread runs.
  supervisor.threads().add("bluetooth", make_worker<morlan::bluetooth::Bluetooth>());
  supervisor.threads().add("network", make_worker<network::NetworkThread>());
  // Builds the process's cloud-link object before the children are forked; they inherit it and
  // only queue. The device clients are made when the thread starts.
  supervisor.threads().add("cloud", make_worker<cloudiot::CloudThread>());
  // The OCPP client: its charger adapter takes the authorisation and RFID services configured
  // above; the charge point is built only when the thread runs with BASIC ocpp on.
  supervisor.threads().add("ocpp", make_worker<morlan::ocpp::OcppThreadMorlan>());
  // No board's pins are known yet. Once hardware::BoardProperties is set, the power-loss
  // detector joins as make_worker<hardware::PowerLossDetector>().
  ProcessTable& processes = supervisor.processes();
  // One charging process per connector, built here and forked at the start of the children.
  // One that ends unexpectedly leaves the power stage on its last set-points: the supervisor's
  // own link brings it to rest, and keeps its zero owed until the stage takes it.
  const int n_conns = toolbox::NumConnectors::get();
  for (int conn_id = 0; conn_id < n_conns; ++conn_id) {
    const std::string name = "evse-" + std::to_string(conn_id);
    processes.add(name, std::make_unique<evse::Evse>(power_stage(), conn_id),
                  [&stage_rest, table = &processes, name, conn_id] {
                    const log::ChildProcess* ended = table->find(name);
                    stage_rest.after_end(ended != nullptr ? ended->pid() : -1, conn_id);
                  });
  }
  processes.add(Supervisor::LOG_WRITER, make_log_writer());
  set_up_command_api();
  // Builds the whole web application now; a missing UI resources folder ends the start here.
  processes.add("web_app", std::make_unique<webserver::WebApp>(
                               std::make_unique<morlan::webserver::MorlanWebserverProvider>()));
  processes.add("websocket_server", std::make_unique<log::WebSocketServer>(
                                        constant_text({"redis", "volatile_socket"})));
  supervisor.threads().add("firmware_loading",
                           make_worker<morlan::stm32::FirmwareLoadingThread>(power_stage()));
}

}  // namespace

morlan::stm32::PowerStage& power_stage() {
  if (!the_power_stage) {
    throw RuntimeError("the power-stage link is made by the supervisor's configuration");
  }
  return *the_power_stage;
}

std::string constants_log_line(Json constants) {
  const std::string mask(log::kSecretMask);
  if (constants.contains("secret_key")) {
    constants["secret_key"] = mask;
  }
  if (constants.contains("master_user") && constants["master_user"].is_object() &&
      constants["master_user"].contains("password")) {
    constants["master_user"]["password"] = mask;
  }
  return "Application constants: " + toolbox::py_repr(constants);
}

void run(Supervisor& supervisor) {
  configure_services(supervisor);
  const CommandApiStop command_api_stop;
  StageRest stage_rest(power_stage(), supervisor.logger());
  supervisor.after_processes([&logger = supervisor.logger()] { hold_owed_stage(logger); });
  fill_tables(supervisor, stage_rest);
  supervisor.check_signals();

  supervisor.start_processes();
  supervisor.check_signals();
  network::Network::instance().initialize();
  supervisor.install_signal_handlers();
  supervisor.start_threads();

  supervisor.join_threads();
  supervisor.join_processes();
  stage_rest.stop();
  // No caller is left; the API's last lines still reach the log.
  api::ChargeboxApi::instance().shutdown();
  supervisor.kill_log_writer();
  supervisor.end_fork_server();
  if (reboot_asked()) {
    toolbox::SysCaller().call_args({"sudo", "reboot"}, {.log_output = false});
  }
}

}  // namespace dcf::app
