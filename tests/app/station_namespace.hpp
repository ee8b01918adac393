// The real program run as a station in a private mount and network namespace: temporary file
// systems over /home and /var/run (so the station's fixed paths are the test's own), two Redis
// servers on the station's socket paths, the installation settings, a static configuration and
// the version file laid out, in the emulator environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures/child_process.hpp"
#include "toolbox/json.hpp"

namespace dcf::testing::station {

inline constexpr const char* VOLATILE_SOCK = "/var/run/redis/volatile/redis-server.sock";
// Where the hub simulator runs inside the station's namespace (DCF_SIM_HUB_DIR).
inline constexpr const char* HUB_DIR = "/var/run/dc_faxon/hub";
// The program's temporary folder when the station has one of its own (StationSetup).
inline constexpr const char* STATION_TEMPORARY_FOLDER = "/home/tmp";
// Where the private bus and the fake BlueZ run inside the station's namespace; the program gets
// DBUS_SYSTEM_BUS_ADDRESS "unix:path=<BLUEZ_DIR>/bus".
inline constexpr const char* BLUEZ_DIR = "/var/run/dc_faxon/bluez";

// The IoT hub simulator started inside the station's namespace.
struct StationHub {
  // Device ids and their base64 keys.
  std::vector<std::pair<std::string, std::string>> devices;
  // A folder with ca.pem, server.pem and server.key (the test CA's).
  std::string ca_dir;
};

// The scripted central system started inside the station's namespace, listening on the
// station's own loopback at CENTRAL_SYSTEM_PORT.
inline constexpr int CENTRAL_SYSTEM_PORT = 9000;
struct StationCentralSystem {
  // A folder outside the namespace for its record (record.jsonl), its log and its control
  // socket, which the test reaches from outside (Unix sockets cross the network namespace).
  std::string dir;
  // The script file it starts with (--script); the built-in answers when empty.
  std::string script = {};
};

// One field of a hash in the persistent store, with its stored text.
struct StoredField {
  std::string key;
  std::string field;
  std::string text;
};

// The board the station's start-up updates find, in the emulator's system root.
struct StationBoard {
  // A fresh board (as sim/board/lay-out makes it) instead of the one a previous start leaves.
  bool fresh = false;
  // A folder outside the namespace that keeps the system root ("system-root") and the
  // stand-ins' state ("sim") across starts; a board already there is used as it is. Empty: both
  // inside the namespace, gone with it.
  std::string dir;
  // The boot partition mounted read-only, so that installing there fails.
  bool read_only_boot = false;
};

// The system root of `board` as the station finds it, inside its namespace.
std::string system_root_of(const StationBoard& board);
// The stand-ins' record of the board kept in `dir` (its StationBoard::dir), a call a line, from
// line `from` on.
std::vector<std::string> board_calls(const std::string& dir, std::size_t from = 0);

// What the station is started with.
struct StationSetup {
  // The static configuration file's text.
  std::string static_cfg;
  // The user's log levels in the persistent store, as JSON text; none when empty.
  std::string log_level;
  // The device simulator's folder handed to the program (DCF_SIM_DIR).
  std::string sim_dir;
  // The program's environment.
  std::string environment = "emulator";
  // Further user settings in the persistent store: key and stored text.
  std::vector<std::pair<std::string, std::string>> stored = {};
  // Hash fields in the persistent store ("OCPP:keys" URL and ID, for one).
  std::vector<StoredField> stored_fields = {};
  // The hub simulator, when the station is to have one.
  std::optional<StationHub> hub;
  // The scripted central system, when the station is to have one.
  std::optional<StationCentralSystem> central_system;
  StationBoard board;
  // A private bus with the fake BlueZ (one adapter) for the station; without one the program
  // has no bus named and its Bluetooth LE peripheral cannot start.
  bool bluez = false;
  // The network devices as the station sees them: with `own_sysfs` the namespace's own /sys
  // (its network devices, not the machine's); `network_commands`, shell lines run in the
  // namespace before the program starts (veth devices for an Ethernet cable, say); and
  // `nmcli_state`, members laid over the nmcli stand-in's state before the start ("devices":
  // records merged into those of the same name, any other member replaced).
  bool own_sysfs = false;
  std::vector<std::string> network_commands = {};
  toolbox::Json nmcli_state = nullptr;
  // The set-up pages' resources in the application folder; without them the start is abandoned.
  bool ui_resources = true;
  // When above 0, the persistent server's folder is a file system of its own of this size, which
  // a test can fill.
  std::size_t persistent_folder_bytes = 0;
  // When above 0, the program's temporary folder (TMPDIR) is STATION_TEMPORARY_FOLDER, a file
  // system of its own of this size inside the namespace, which a test can fill.
  std::size_t temporary_folder_bytes = 0;
};

// The device simulator's models of a station with two connectors, each connector's module where
// resources/config_static_two_connectors.cfg puts it (connector 0 on SPI 1.0 with the station's
// lines, connector 1 on SPI 1.1 with its own), and the reader.
std::vector<std::string> two_connector_models();
// A station with the static configuration `static_cfg` of resources/, on the device simulator in
// `sim_dir`; the static text is empty when the file cannot be read.
StationSetup resources_setup(const std::string& static_cfg, const std::string& sim_dir);

// The program running in its namespace; killed, with its servers, on destruction.
class Station {
 public:
  // Lays out the namespace and starts the program; `error()` holds why it could not.
  explicit Station(const StationSetup& setup);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  const std::string& error() const { return _error; }
  // The program's process id; -1 once it has been reaped.
  pid_t pid() const { return _program.pid(); }
  // The program's output (both streams) read so far.
  const std::string& output() const { return _output; }

  // A path inside the station's namespace, seen from the test.
  std::string inside(const std::string& path) const;
  // The volatile server's process (to stop or stall it).
  pid_t volatile_server_pid() const { return _redis_pids.at(0); }
  // The persistent server's process (to stall it).
  pid_t persistent_server_pid() const { return _redis_pids.at(1); }
  // Ends the volatile server and starts an empty one on the same socket while the program runs;
  // false when the new one does not answer.
  bool restart_volatile_server();
  // Ends the persistent server and starts it again on the same socket and data while the
  // program runs; false when the new one does not answer.
  bool restart_persistent_server();
  // Kills the persistent server (SIGKILL), as a power cut does, and once it has ended runs
  // `while_down` (which may lay its files out as a cut left them; false: it could not), then
  // starts it again on the same socket and data while the program runs; false when something
  // of it failed or the new one does not answer.
  bool cut_persistent_server(const std::function<bool()>& while_down);
  // One control command to the station's hub simulator (as platform::sim::hub_control).
  std::string hub_control(const std::vector<std::string>& args) const;
  // One control command to the station's scripted central system (as its control tool takes
  // them); std::runtime_error with the reason when refused.
  std::string central_system_control(const std::vector<std::string>& args) const;
  // The central system's record so far, one object a line.
  std::vector<toolbox::Json> central_system_record() const;
  // One control command to the station's fake BlueZ; std::runtime_error with the reason when
  // refused.
  std::string bluez_control(const std::vector<std::string>& args) const;
  // Reads output until `logger` has written a line holding `text` (true), or the patience has
  // passed or the output ended (false). Only lines from the output position `from` on count.
  bool wait_for_line(const std::string& logger, const std::string& text, std::size_t from = 0);
  bool wait_for_line(const std::string& logger, const std::string& text,
                     std::chrono::seconds patience, std::size_t from = 0);
  // Reads what output there is, for at most 0.1 s; false once the output ended.
  bool read_some();
  // Waits for the program's end and the rest of its output; its exit status, or 128 + signal
  // (-1 when it was already reaped).
  int wait();
  // Once the program has ended (see `wait`): starts it again in the same namespace, with its
  // servers, hub and board as they are; the output starts anew. False when it cannot.
  bool start_again();
  // Kills the program alone with SIGKILL, as a power cut would, and waits until it and every
  // process of its own have ended (its children act on their parent's death); the servers,
  // hub, central system and board stay. Its output so far stays readable until `start_again`.
  // False when something of it is still there after the patience. With `every_process`, its
  // own processes get SIGKILL too, at the same moment, as a crash of the whole service would:
  // none of them acts on its parent's death.
  bool kill_program(bool every_process = false);
  // Every process that the program started, and theirs, as they are now (the servers left out);
  // none once the program has been reaped.
  std::vector<pid_t> own_processes() const;

 private:
  // Ends the persistent server with `signal` and starts it again (restart_persistent_server,
  // cut_persistent_server).
  bool replace_persistent_server(int signal, const std::function<bool()>& while_down);

  Child _program;
  int _out = -1;
  std::vector<pid_t> _redis_pids;
  pid_t _hub_pid = -1;
  pid_t _central_system_pid = -1;
  pid_t _bus_pid = -1;
  pid_t _bluez_pid = -1;
  std::string _output;
  std::string _error;
  StationSetup _setup;
};

// The station's file helpers, for the child that lays the namespace out: writes a whole file
// with its mode (std::runtime_error when it cannot); connects to a Unix socket (-1 when it
// cannot); starts the Redis server "volatile" or "persistent" on its station socket and waits
// for its answer; starts the hub simulator; brings up the loopback interface, down in a new network
// namespace.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644);
int connect_unix(const std::string& path);
pid_t start_redis(const std::string& name, bool append_only);
// Starts the hub simulator in HUB_DIR and waits for its answer.
pid_t start_hub(const StationHub& hub);
// Starts the scripted central system on CENTRAL_SYSTEM_PORT with its files in `central.dir` and
// waits for its answer.
pid_t start_central_system(const StationCentralSystem& central);
// Starts the private bus and the fake BlueZ in BLUEZ_DIR and waits for their answers; their
// process ids.
std::pair<pid_t, pid_t> start_bluez();
void bring_up_loopback();
// In a forked child: a private mount and network namespace with temporary file systems over
// /home and /var/run, the loopback up and the station's folders made (the application folder a
// link to a release folder, as on the board); std::runtime_error when it cannot.
void enter_station_namespace();
// In the forked child, once the static file, the installation settings and the servers are in
// place: the shipped update files at both roots of the installation folder, the system root
// and the stand-ins' state of `board` (a settled board: a fresh one on which the start-up
// updates ran once, through the stand-ins, with no reboot filed; the application's unit
// enabled), and DCF_SYSTEM_ROOT and DCF_SIM_STATE set for the program. std::runtime_error when
// it cannot.
void lay_out_board(const StationBoard& board);
// In the forked child, once the board is laid out: the network devices of `setup` (own_sysfs,
// network_commands, nmcli_state); std::runtime_error when it cannot.
void lay_out_network(const StationSetup& setup);
// Copies the set-up pages' resources (resources/ui_resources) to the application folder.
void lay_out_ui_resources();

// Whether every one of `pids` has ended (reaping those that ended as orphans of the test).
bool all_gone(const std::vector<pid_t>& pids);

// One command to the Redis server on `socket`; the raw reply, or "" when it cannot be reached.
std::string redis(const std::string& socket, const std::vector<std::string>& args);

// The opening request of a live-log client as a logged-in set-up page of "http://127.0.0.1"
// makes it: a WebSocket upgrade of "/" with a ticket issued on the volatile server on `socket`,
// for a session recorded there for an hour.
std::string live_log_upgrade(const std::string& socket);

// Publishes `request` on `request_channel` of the volatile server on `socket` and returns what
// arrived on `answer_channel` (raw protocol text), or "" when nothing did within the patience.
std::string command_answer(const std::string& socket, const std::string& request,
                           const std::string& request_channel, const std::string& answer_channel);

// Where the first line written by `logger` (any logger when empty) and holding `text` begins in
// the output; npos when there is none.
std::size_t line_position(const std::string& output, const std::string& logger,
                          const std::string& text);
// CLOCK_MONOTONIC s: the clock of the central system's record, the board's and the module's
// stamps.
double monotonic_now();

// The process id that the first such line names (its " [<pid>" field); -1 when there is none.
pid_t pid_of_line(const std::string& output, const std::string& logger, const std::string& text);

}  // namespace dcf::testing::station
