#include "tests/app/station_namespace.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "log/live/live_log_ticket.hpp"
#include "platform/sim/hub_endpoint.hpp"
#include "platform/sim/sim_control.hpp"
#include "redis_utils/redis_interface.hpp"
#include "sim/bluez/control.hpp"
#include "sim/central_system/control.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/signal_process.hpp"

namespace dcf::testing::station {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only a guard against a hung program; nothing here measures time.
constexpr auto PATIENCE = std::chrono::seconds(30);
// This is the path as seen inside the station's namespace; the test process reaches the same
// socket through Station::inside.
constexpr const char* PERSISTENT_SOCK = "/var/run/redis/persistent/redis-server.sock";
// The program's output pipe holds this much, so that a test that reads it only now and then
// (between its steps) never stalls a station that logs every second.
constexpr int OUTPUT_PIPE_BYTES = 1 << 20;

// The program's output pipe, made large; false when it cannot be made.
bool output_pipe(int (&fds)[2]) {
  // Close-on-exec keeps both ends out of the servers started before the program. A server that
  // held the write end would keep the pipe open after the program has ended, and its readers would
  // see no end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  ::fcntl(fds[0], F_SETPIPE_SZ, OUTPUT_PIPE_BYTES);  // the default size where the system refuses
  return true;
}

// In the forked child: the namespace, the station's files and the two servers. Returns the
// servers' process ids as a line, or a line beginning with "error".
std::string lay_out_namespace(const StationSetup& setup, const std::string& installation,
                              const std::string& version) {
  try {
    // What follows writes to fixed paths under /home/pi and /var/run, so the namespace has to be
    // entered first; before that, the same paths are the machine's own.
    enter_station_namespace();
    write_file("/home/pi/config/config_static.cfg", setup.static_cfg);
    write_file("/home/pi/config/installation.cfg", installation, 0600);
    write_file("/home/pi/dc_faxon/VERSION", version);
    if (setup.ui_resources) {
      lay_out_ui_resources();
    }
    const pid_t volatile_pid = start_redis("volatile", false);
    // The limited filesystem is mounted before the persistent server starts, so that the server's
    // files land on it and count against the size.
    if (setup.persistent_folder_bytes > 0) {
      const std::string folder = "/var/run/redis/persistent";
      fs::create_directories(folder);
      const std::string options = "mode=0755,size=" + std::to_string(setup.persistent_folder_bytes);
      if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        throw std::runtime_error("cannot mount the persistent server's folder");
      }
      // The bind mount puts both folders on one filesystem with one free space: what the data
      // folder takes up, the server lacks, and the other way round.
      if (setup.data_folder_on_persistent_card) {
        const std::string data = folder + "/station-data";
        fs::create_directories(data);
        fs::create_directories(STATION_DATA_DIR);
        if (::mount(data.c_str(), STATION_DATA_DIR, nullptr, MS_BIND, nullptr) != 0) {
          throw std::runtime_error("cannot lay the data folder on the persistent server's card");
        }
      }
    }
    // exec_program points TMPDIR at this folder under the same condition; the two have to change
    // together.
    if (setup.temporary_folder_bytes > 0) {
      const std::string folder = STATION_TEMPORARY_FOLDER;
      fs::create_directories(folder);
      const std::string options = "mode=0700,size=" + std::to_string(setup.temporary_folder_bytes);
      if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        throw std::runtime_error("cannot mount the temporary folder");
      }
    }
    const pid_t persistent_pid = start_redis("persistent", true);
    // Settings go in before the program is started, so it finds them at its first read. The log
    // level is written first, so an entry of `stored` with the same key replaces it.
    if (!setup.log_level.empty()) {
      redis(PERSISTENT_SOCK, {"SET", "cfg:BASIC.log_level", setup.log_level});
    }
    for (const auto& [key, text] : setup.stored) {
      redis(PERSISTENT_SOCK, {"SET", key, text});
    }
    for (const StoredField& stored : setup.stored_fields) {
      redis(PERSISTENT_SOCK, {"HSET", stored.key, stored.field, stored.text});
    }
    // An id of -1 stands for a service that was not asked for. It still takes its place in the
    // report, and the destructor passes over it.
    const pid_t hub_pid = setup.hub ? start_hub(*setup.hub) : -1;
    const pid_t central_system_pid =
        setup.central_system ? start_central_system(*setup.central_system) : -1;
    lay_out_board(setup.board);
    lay_out_network(setup);
    const auto [bus_pid, bluez_pid] = setup.bluez ? start_bluez() : std::pair<pid_t, pid_t>{-1, -1};
    // The constructor reads these six numbers by position: volatile, persistent, hub, bus, BlueZ,
    // central system. A station with the two Redis servers alone reports something like "812 815
    // -1 -1 -1 -1".
    return std::to_string(volatile_pid) + " " + std::to_string(persistent_pid) + " " +
           std::to_string(hub_pid) + " " + std::to_string(bus_pid) + " " +
           std::to_string(bluez_pid) + " " + std::to_string(central_system_pid) + "\n";
  } catch (const std::exception& e) {
    // An exception cannot cross from the child to the test, so it travels as text. The constructor
    // fails to read a number from it and puts the whole line into its error.
    return std::string("error ") + e.what() + "\n";
  }
}

// Where `board` keeps its system root and the stand-ins' state.
struct BoardPaths {
  std::string system_root;
  std::string sim_state;
};
// An empty dir gives /home/board/system-root and /home/pi/sim, both on the station's own tmpfs and
// so gone with it. A dir of "/x/b" gives "/x/b/system-root" and "/x/b/sim", which can outlive the
// station and be given to the next one.
BoardPaths board_paths(const StationBoard& board) {
  const std::string dir = board.dir.empty() ? "/home/board" : board.dir;
  return {dir + "/system-root", board.dir.empty() ? "/home/pi/sim" : dir + "/sim"};
}

// In the forked child, inside the station's namespace: the program with the station's
// environment, its output on `out`. A start again comes from the test process, so everything
// the program needs is set here, the board's folders too: without them the stand-ins and the
// program would work on this machine's own files.
[[noreturn]] void exec_program(const StationSetup& setup, int out) {
  const std::string source = DCF_SOURCE_DIR;
  // execv takes pointers to writable characters, hence a string of its own rather than the
  // constant.
  std::string program = DCF_PROGRAM;
  ::setenv("environment", setup.environment.c_str(), 1);
  const BoardPaths board = board_paths(setup.board);
  ::setenv("DCF_SYSTEM_ROOT", board.system_root.c_str(), 1);
  ::setenv("DCF_SIM_STATE", board.sim_state.c_str(), 1);
  // The stand-ins of the system tools first, as scripts/run sets them up.
  const std::string path = source + "/sim/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("DCF_SIM_DIR", setup.sim_dir.c_str(), 1);
  if (setup.temporary_folder_bytes > 0) {
    ::setenv("TMPDIR", STATION_TEMPORARY_FOLDER, 1);
  }
  if (setup.hub) {
    ::setenv("DCF_SIM_HUB_DIR", HUB_DIR, 1);
  }
  // Without BlueZ the variable is removed, so that an address inherited from the test's
  // environment does not lead the program to another bus.
  if (setup.bluez) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", (std::string("unix:path=") + BLUEZ_DIR + "/bus").c_str(),
             1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  ::dup2(out, 1);
  ::dup2(out, 2);
  // The copies on descriptors 1 and 2 do not carry the close-on-exec flag and survive the exec,
  // while `out` itself closes. The status 127 is what a shell gives for a program it could not
  // start.
  char* argv[] = {program.data(), nullptr};
  ::execv(argv[0], argv);
  ::_exit(127);
}

}  // namespace

// The mode is set a second time with fchmod because open applies the umask and ignores the mode of
// a file that already exists: with umask 022, a wanted 0666 would come out as 0644. A short write
// counts as a failure.
void write_file(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write " + path);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

// The descriptor belongs to the caller, who closes it; -1 means that no server accepted the
// connection.
int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most one byte less than the array is copied, so the zeroed last byte stays as the
  // terminator.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Moves the calling process itself and offers no way back, which is why the station calls it in a
// forked child. It needs the privilege to make namespaces and to mount.
void enter_station_namespace() {
  // The steps build on one another and stop at the first that fails, whose errno goes into the
  // message. The tree is made private before the first mount, since on a shared tree the mounts
  // would spread to the machine. /var/run is commonly a link, so it is resolved and the tmpfs is
  // mounted on its target.
  char run_dir[PATH_MAX];
  // A network namespace of its own too: stations started by tests running side by side would
  // otherwise compete for the live-log port.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/home", "tmpfs", 0, "mode=0755") != 0 ||
      ::realpath("/var/run", run_dir) == nullptr ||
      ::mount("tmpfs", run_dir, "tmpfs", 0, "mode=0755") != 0) {
    throw std::runtime_error(std::string("namespace: ") + std::strerror(errno));
  }
  bring_up_loopback();
  for (const char* dir : {"/home/pi/config", "/home/pi/ramdisk"}) {
    std::filesystem::create_directories(dir);
  }
  // The application folder as the board has it, as scripts/lay-out-app makes it: the release
  // folder of this tree and the link to it, which an update switches.
  std::string version = read_file(std::string(DCF_SOURCE_DIR) + "/resources/VERSION");
  // The line end of the file must not get into the folder's name: "1.2.3\n" gives
  // /home/pi/dc-faxon_v1.2.3. The cast is there because isspace is undefined for negative
  // character values.
  while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back()))) {
    version.pop_back();
  }
  const std::string release = "/home/pi/dc-faxon_v" + version;
  // Files written later under /home/pi/dc_faxon go through the link into the release folder, so
  // both have to exist before them.
  std::filesystem::create_directories(release);
  std::filesystem::create_directory_symlink(release, "/home/pi/dc_faxon");
}

// Runs `argv` with `env` added to the environment, its output appended to `log`; its exit status
// (-1 when it could not be waited for).
static int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& log) {
  // execv does not search PATH, so the first argument has to be the path of the program.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // putenv keeps the pointer and makes no copy; the strings stay valid because `env` lives until
    // exec replaces the process.
    for (const std::string& pair : env) {
      ::putenv(const_cast<char*>(pair.c_str()));
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    // exec finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  // A program ended by a signal gives 128 plus the signal's number, as in a shell: SIGKILL (9)
  // gives 137. Callers can thus treat anything but 0 as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Works once per namespace: without an option for existing files, a second copy over the first
// would throw.
void lay_out_ui_resources() {
  fs::create_directories("/home/pi/dc_faxon/src/shared");
  fs::copy(std::string(DCF_SOURCE_DIR) + "/resources/ui_resources",
           "/home/pi/dc_faxon/src/shared/ui_resources", fs::copy_options::recursive);
}

void lay_out_network(const StationSetup& setup) {
  // A sysfs mount shows the network devices of the namespace it is made in, so the station sees
  // its own interfaces under /sys/class/net instead of the machine's.
  if (setup.own_sysfs &&
      ::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    throw std::runtime_error(std::string("sysfs: ") + std::strerror(errno));
  }
  // Commands run in the order given and the first failure ends the layout. The log is appended to,
  // so the message also carries what earlier commands printed.
  for (const std::string& command : setup.network_commands) {
    if (run_program({"/bin/sh", "-c", command}, {}, "/home/pi/network.log") != 0) {
      throw std::runtime_error("'" + command + "' failed: " + read_file("/home/pi/network.log"));
    }
  }
  if (setup.nmcli_state.is_null()) {
    return;
  }
  const std::string sim_state = board_paths(setup.board).sim_state;
  const std::string path = sim_state + "/nmcli.json";
  // A board folder used by an earlier station may already hold the state with that run's changes;
  // it is kept, and the wanted changes are laid over it.
  if (!fs::exists(path)) {
    // The stand-in makes its state on its first call.
    const std::string source = DCF_SOURCE_DIR;
    if (run_program({source + "/sim/bin/nmcli", "-t", "-f", "NAME", "connection", "show"},
                    {"DCF_SIM_STATE=" + sim_state}, "/home/pi/network.log") != 0) {
      throw std::runtime_error("nmcli stand-in: " + read_file("/home/pi/network.log"));
    }
  }
  toolbox::Json state = toolbox::parse_json(read_file(path));
  for (const auto& [name, value] : setup.nmcli_state.items()) {
    // Top-level entries are replaced whole, but "devices" is merged field by field: {"devices":
    // {"wlan0": {"state": "x"}}} changes that one field and leaves wlan0's other fields and the
    // other devices as they were.
    if (name != "devices") {
      state[name] = value;
      continue;
    }
    for (const auto& [device, record] : value.items()) {
      for (const auto& [key, field] : record.items()) {
        state["devices"][device][key] = field;
      }
    }
  }
  write_file(path, state.dump(1));
}

// Gives tests the same path that exec_program hands to the program.
std::string system_root_of(const StationBoard& board) {
  return board_paths(board).system_root;
}

// `dir` is the folder given as the board's dir; the default board, with an empty dir, keeps its
// state elsewhere. A caller that remembers the number of lines so far can pass it as `from` to get
// just the later calls.
std::vector<std::string> board_calls(const std::string& dir, std::size_t from) {
  std::istringstream in(dcf::testing::read_file(dir + "/sim/calls"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  // Clamped to the number of lines: of 7 lines, a `from` of 5 leaves the last two, and a `from` of
  // 10 leaves none instead of running past the end.
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(from, lines.size())));
  return lines;
}

void lay_out_board(const StationBoard& board) {
  const std::string source = DCF_SOURCE_DIR;
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"updater_files", "/home/pi/dc_faxon/src/updater/files"},
        {"shared_updater_files", "/home/pi/dc_faxon/src/shared/updater/files"}}) {
    // The copy makes the last folder of the path but not those above it, so the parent is made
    // first.
    fs::create_directories(fs::path(to).parent_path());
    fs::copy(source + "/resources/" + from, to, fs::copy_options::recursive);
  }
  const auto [system_root, sim_state] = board_paths(board);
  const std::string log = "/home/pi/board.log";
  fs::create_directories(sim_state + "/units");
  // The board's image has the application's unit enabled.
  write_file(sim_state + "/units/faxon.service.enabled", "enabled\n");
  // The board's scripts get the same system root, state folder and PATH order as the program gets
  // in exec_program, so that both work on one board.
  const std::vector<std::string> env = {
      "environment=emulator", "DCF_SYSTEM_ROOT=" + system_root, "DCF_SIM_STATE=" + sim_state,
      "PATH=" + source + "/sim/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "")};
  // An existing system root is taken as it is, with whatever an earlier station left there.
  // `fresh` therefore matters just when the board is first laid out.
  if (!fs::exists(system_root)) {
    if (run_program({source + "/sim/board/lay-out", system_root}, env, log) != 0) {
      throw std::runtime_error("the board could not be laid out: " + read_file(log));
    }
    if (!board.fresh && run_program({DCF_BOARD_SETTLE_PROGRAM}, env, log) != 0) {
      throw std::runtime_error("the board could not be settled: " + read_file(log));
    }
  }
  if (board.read_only_boot) {
    const std::string boot = system_root + "/boot";
    // A read-only bind takes two calls: the kernel ignores the read-only flag when it makes the
    // bind and honours it on the remount. This affects the mount alone; the filesystem below stays
    // writable.
    if (::mount(boot.c_str(), boot.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, boot.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      throw std::runtime_error(std::string("read-only boot: ") + std::strerror(errno));
    }
  }
  ::setenv("DCF_SYSTEM_ROOT", system_root.c_str(), 1);
  ::setenv("DCF_SIM_STATE", sim_state.c_str(), 1);
}

namespace {

// The run id of the server on `socket` (a new one at every start); empty when none answers.
std::string run_id(const std::string& socket) {
  // When no server accepts the connection, redis() returns an empty string, the search fails, and
  // the result is empty too.
  const std::string info = redis(socket, {"INFO", "server"});
  const std::size_t at = info.find("run_id:");
  if (at == std::string::npos) {
    return "";
  }
  // Seven is the length of "run_id:", and the value runs to the end of its line: "run_id:ab12\r\n"
  // gives "ab12".
  return info.substr(at + 7, info.find_first_of("\r\n", at) - at - 7);
}

}  // namespace

namespace {

// In a child about to start the persistent server on `folder`: its append-only files mended
// first, as the server's service does.
void mend_append_only_files(const std::string& folder) {
  // The mending runs in a process of its own, because exec would otherwise replace the child that
  // is to become the server.
  const pid_t mend = ::fork();
  if (mend == 0) {
    ::execl(DCF_AOF_MEND_PROGRAM, DCF_AOF_MEND_PROGRAM, folder.c_str(), nullptr);
    ::_exit(127);
  }
  // The files have to be mended before the server opens them, so a wait interrupted by a signal is
  // taken up again. The exit status is not looked at: the server is started either way.
  while (mend > 0 && ::waitpid(mend, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Returns once the server answers, so callers can send commands at once. The id stays right
// because exec keeps the process id of the forked child.
pid_t start_redis(const std::string& name, bool append_only) {
  const std::string dir = "/var/run/redis/" + name;
  const std::string append_only_folder = dir + "/appendonlydir";
  fs::create_directories(dir);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (append_only) {
      mend_append_only_files(append_only_folder);
    }
    // Port 0 turns TCP off and leaves the socket as the way in. An empty --save turns snapshots
    // off, so the persistent server's data rests on its append-only files and the volatile server
    // keeps nothing over a restart.
    const std::string socket = dir + "/redis-server.sock";
    ::execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", socket.c_str(), "--dir",
             dir.c_str(), "--save", "", "--appendonly", append_only ? "yes" : "no", "--logfile",
             (dir + "/redis.log").c_str(), nullptr);
    ::_exit(127);
  }
  // The socket's existence would not be enough: a server still loading its data accepts
  // connections but answers with an error instead of PONG.
  if (!wait_until([&] { return redis(dir + "/redis-server.sock", {"PING"}) == "+PONG\r\n"; })) {
    throw std::runtime_error("redis " + name + " did not start");
  }
  return pid;
}

pid_t start_hub(const StationHub& hub) {
  std::string devices = "{";
  for (const auto& [id, key] : hub.devices) {
    // An opening brace alone has size 1, so the comma is put in from the second device on: {"a":
    // "k1", "b": "k2"}. Ids and keys go in unescaped and must not contain quotes or backslashes.
    devices += (devices.size() > 1 ? ", \"" : "\"") + id + "\": \"" + key + "\"";
  }
  devices += "}";
  fs::create_directories("/var/run/dc_faxon");
  const std::string devices_file = "/var/run/dc_faxon/hub-devices.json";
  // The file holds the devices' keys, so it is readable by its owner alone.
  write_file(devices_file, devices, 0600);
  std::string program = DCF_HUB_SIM_PROGRAM;
  const std::string cert = hub.ca_dir + "/server.pem";
  const std::string key = hub.ca_dir + "/server.key";
  const std::string ca = hub.ca_dir + "/ca.pem";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int log = ::open("/var/run/dc_faxon/hub.log", O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execl(program.c_str(), program.c_str(), "--dir", HUB_DIR, "--devices", devices_file.c_str(),
            "--cert", cert.c_str(), "--key", key.c_str(), "--ca", ca.c_str(), nullptr);
    ::_exit(127);
  }
  const bool up = wait_until(
      [&] {
        try {
          // This reply is compared with its line end, unlike the "pong" of the central system and
          // the fake BlueZ. An exception counts as "not yet", since the control socket may not
          // exist while the simulator starts.
          return platform::sim::hub_control(HUB_DIR, {"ping"}) == "pong\n";
        } catch (const std::exception&) {
          return false;
        }
      },
      PATIENCE);
  if (!up) {
    throw std::runtime_error("the hub simulator did not start");
  }
  return pid;
}

// The folder is the test's own and is used under the same path on both sides. It must not lie
// under /home or /var/run, where the namespace has filesystems of its own that would hide it.
pid_t start_central_system(const StationCentralSystem& central) {
  std::string program = DCF_CENTRAL_SYSTEM_PROGRAM;
  // One fixed port serves stations that run side by side, since each has its own network
  // namespace.
  const std::string port = std::to_string(CENTRAL_SYSTEM_PORT);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string log_path = central.dir + "/central_system.log";
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // Without a script the option is left out altogether rather than passed with an empty value.
    if (central.script.empty()) {
      ::execl(program.c_str(), program.c_str(), "--dir", central.dir.c_str(), "--port",
              port.c_str(), nullptr);
    } else {
      ::execl(program.c_str(), program.c_str(), "--dir", central.dir.c_str(), "--port",
              port.c_str(), "--script", central.script.c_str(), nullptr);
    }
    ::_exit(127);
  }
  const bool up = wait_until(
      [&] {
        try {
          return platform::sim::control(central.dir, sim::central_system::kControlSocketName,
                                        "central system", {"ping"},
                                        sim::central_system::kControlPatience) == "pong";
        } catch (const std::exception&) {
          return false;
        }
      },
      PATIENCE);
  if (!up) {
    throw std::runtime_error("the central system did not start");
  }
  return pid;
}

std::pair<pid_t, pid_t> start_bluez() {
  fs::create_directories(BLUEZ_DIR);
  const std::string config = std::string(DCF_SOURCE_DIR) + "/sim/bluez/private_bus.conf";
  const std::string address = std::string("unix:path=") + BLUEZ_DIR + "/bus";
  // The arguments are taken by value, so the child has writable strings to hand to exec. execvp
  // searches PATH, which finds dbus-daemon by its bare name.
  const auto start = [](const std::string& log_name, std::vector<std::string> argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string log = std::string(BLUEZ_DIR) + "/" + log_name;
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> args;
      for (auto& arg : argv) {
        args.push_back(arg.data());
      }
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    return pid;
  };
  // --nofork keeps the daemon in the forked process; otherwise it would go to the background under
  // another id and this one could not be used to stop it.
  const pid_t bus_pid = start("bus.log", {"dbus-daemon", "--config-file=" + config,
                                          "--address=" + address, "--nofork", "--nopidfile"});
  // The bus has to be listening before the fake BlueZ starts, since that is given the bus's
  // address to connect to.
  if (!wait_until([&] { return fs::exists(std::string(BLUEZ_DIR) + "/bus"); })) {
    throw std::runtime_error("the private bus did not start");
  }
  const pid_t bluez_pid =
      start("bluez.log", {DCF_FAKE_BLUEZ_PROGRAM, "--dir", BLUEZ_DIR, "--bus", address});
  const bool up = wait_until([&] {
    try {
      // An exception means that the control socket does not answer yet, so the wait goes on until
      // wait_until gives up.
      return platform::sim::control(BLUEZ_DIR, sim::bluez::CONTROL_SOCKET_NAME, "fake BlueZ",
                                    {"ping"}, sim::bluez::CONTROL_PATIENCE) == "pong";
    } catch (const std::exception&) {
      return false;
    }
  });
  if (!up) {
    throw std::runtime_error("the fake BlueZ did not start");
  }
  return {bus_pid, bluez_pid};
}

void bring_up_loopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Zeroed first, so that the interface name copied next stays terminated.
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read before they are written, so that setting IFF_UP keeps the others. The comma
  // expression sets the bit between the two calls, and the second runs only if the first
  // succeeded.
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 ||
      (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)) {
    // Saved before the close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("loopback: ") + std::strerror(err));
  }
  ::close(fd);
}

std::vector<std::string> two_connector_models() {
  return {"comm_module", "comm_module:bus=1,device=1,rx_ready=6,tx_pending=19,alt_cs=20,reset=21",
          "mfrc522"};
}

// The parameter is the name of a file under resources, while the setup's field of the same name
// gets the file's text.
StationSetup resources_setup(const std::string& static_cfg, const std::string& sim_dir) {
  StationSetup setup;
  setup.static_cfg = read_file(std::string(DCF_SOURCE_DIR) + "/resources/" + static_cfg);
  setup.sim_dir = sim_dir;
  return setup;
}

// Failures do not throw but leave a text in the error, which a test has to check before it uses
// the station.
Station::Station(const StationSetup& setup) {
  // Asked once per test process and the answer is kept, a failure too. It has to come before the
  // first fork: without it, servers orphaned by the program's end would go to another process, and
  // the destructor could not wait for them.
  static const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  if (!subreaper) {
    _error = "cannot become the subreaper of the station's servers";
    return;
  }
  // Kept because start_again needs the same environment and the central system's methods need its
  // folder.
  _setup = setup;
  const std::string source = DCF_SOURCE_DIR;
  const std::string installation = read_file(source + "/resources/installation.cfg");
  const std::string version = read_file(source + "/resources/VERSION");
  int out[2];
  int report[2];
  if (!output_pipe(out) || ::pipe2(report, O_CLOEXEC) != 0) {
    _error = "pipe";
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string reply = lay_out_namespace(setup, installation, version);
    // The result is not needed: if the report gets lost, the parent reads an empty reply and takes
    // the layout as failed.
    [[maybe_unused]] auto n = ::write(report[1], reply.data(), reply.size());
    if (reply.rfind("error", 0) == 0) {
      ::_exit(99);
    }
    exec_program(setup, out[1]);
  }
  // The parent's write ends are closed right after this. End of file comes once the last writer is
  // gone, so an end kept open here would make the read of the report below wait forever.
  _program = Child(pid);
  ::close(out[1]);
  ::close(report[1]);
  _out = out[0];
  if (!_program) {
    ::close(report[0]);
    _error = "cannot fork";
    return;
  }
  std::string reply;
  char buf[256];
  ssize_t n = 0;
  // The report ends when exec closes the child's end, or when the child exits. The constructor
  // therefore returns after the layout is over, but possibly before the program has printed
  // anything.
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) {
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  std::istringstream pids(reply);
  pid_t volatile_pid = 0;
  pid_t persistent_pid = 0;
  // Reading fails at the word "error" and at an empty reply. The list of Redis ids then stays
  // empty, which is why the destructor and own_processes check for that.
  if (pids >> volatile_pid >> persistent_pid >> _hub_pid >> _bus_pid >> _bluez_pid >>
      _central_system_pid) {
    _redis_pids = {volatile_pid, persistent_pid};
  } else {
    _error = "station not laid out: " + reply;
  }
}

// Starts the program anew beside the servers of the first start, whose data and files stay as they
// are. False while the earlier program still runs.
bool Station::start_again() {
  if (_program.running() && !_program.reap_if_ended()) {
    return false;
  }
  // The persistent server holds both namespaces open, so they can be entered although the program
  // that made them has ended.
  const std::string root = "/proc/" + std::to_string(_redis_pids.at(1));
  int out[2];
  if (!output_pipe(out)) {
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  if (pid == 0) {
    // A process can change its mount namespace only while it shares its filesystem state with no
    // other thread, which holds in the freshly forked child.
    for (const auto& [ns, type] : {std::pair{"/ns/mnt", CLONE_NEWNS}, {"/ns/net", CLONE_NEWNET}}) {
      const int fd = ::open((root + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, type) != 0) {
        ::_exit(98);
      }
    }
    exec_program(_setup, out[1]);
  }
  ::close(out[1]);
  if (_out >= 0) {
    ::close(_out);
  }
  _program = Child(pid);
  _out = out[0];
  // Positions noted in the earlier run's output no longer apply after this.
  _output.clear();
  return true;
}

namespace {

// The descendants of `pid` as they are now, children before their own; the processes in `left_out`
// are passed over with all of theirs.
std::vector<pid_t> descendants(pid_t pid, const std::vector<pid_t>& left_out) {
  std::vector<pid_t> found;
  std::error_code error;
  // The kernel lists children per thread, so the files of each thread are read. For a process that
  // has ended, the error code leaves the loop empty instead of throwing.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::istringstream children(read_file(task.path() / "children"));
    for (pid_t child = 0; children >> child;) {
      // Skipping before the recursion leaves out the whole subtree, such as the brokers below the
      // hub simulator.
      if (std::find(left_out.begin(), left_out.end(), child) != left_out.end()) {
        continue;
      }
      found.push_back(child);
      for (const pid_t below : descendants(child, left_out)) {
        found.push_back(below);
      }
    }
  }
  return found;
}

}  // namespace

std::vector<pid_t> Station::own_processes() const {
  if (!_program.running()) {
    return {};
  }
  // The servers were started before the program, by the same process: they are the program's
  // children in the process tree, but stay, with what they started (the hub's brokers).
  return descendants(_program.pid(), {_central_system_pid, _hub_pid, _bus_pid, _bluez_pid,
                                      _redis_pids.empty() ? -1 : _redis_pids[0],
                                      _redis_pids.empty() ? -1 : _redis_pids[1]});
}

// With `every_process` false, just the main process is killed, and the others have to end by
// themselves within the patience for the result to be true.
bool Station::kill_program(bool every_process) {
  if (!_program.running()) {
    return false;
  }
  // The list is taken before the kill: once the program is dead, its children have a new parent
  // and can no longer be found below it.
  const std::vector<pid_t> own = own_processes();
  if (every_process) {
    for (const pid_t pid : own) {
      dcf::testing::signal_process(pid, SIGKILL);
    }
  }
  _program.kill_and_wait();
  // The rest of the output, until the last of its processes lets go of the pipe.
  const auto deadline = Clock::now() + PATIENCE;
  // read_some also returns true after a silent interval, so the deadline is needed for a process
  // that keeps the pipe open without writing.
  while (read_some() && Clock::now() < deadline) {
  }
  return wait_until([&] { return all_gone(own); }, PATIENCE);
}

// Asks about this moment and does not wait; kill_program calls it repeatedly.
bool all_gone(const std::vector<pid_t>& pids) {
  // The test process is the subreaper: an orphan that ends becomes its zombie, reaped here.
  return std::all_of(pids.begin(), pids.end(), [](pid_t pid) {
    ::waitpid(pid, nullptr, WNOHANG);
    // A zombie still answers signal 0, so the reaping before this line has to come first, or an
    // ended orphan would look alive. For a process that is not a child of this one, waitpid merely
    // fails.
    return dcf::testing::signal_process(pid, 0) != 0;
  });
}

Station::~Station() {
  // The program goes first: until it has ended, the servers are its children, and the waitpid
  // below would fail for them.
  _program.kill_and_wait();
  // Ours: the test process is their subreaper. The hub simulator stops its brokers.
  for (pid_t server :
       {_central_system_pid, _hub_pid, _bluez_pid, _bus_pid,
        _redis_pids.empty() ? -1 : _redis_pids[0], _redis_pids.empty() ? -1 : _redis_pids[1]}) {
    // Ids of services that were not started must not get through: to kill(), 0 means the caller's
    // own process group and -1 every process it may signal.
    if (server > 0) {
      // A stopped process does not act on SIGTERM until it is continued, hence the pair of signals
      // before the wait.
      dcf::testing::signal_process(server, SIGTERM);
      dcf::testing::signal_process(server, SIGCONT);  // a server a test stalled
      ::waitpid(server, nullptr, 0);
    }
  }
  if (_out >= 0) {
    ::close(_out);
  }
}

// The path is good for as long as the persistent server of this moment lives, so ask again after
// that server was replaced. On a station that was not laid out, at() throws.
std::string Station::inside(const std::string& path) const {
  // Absolute links on the path (/var/run) would lead out of the namespace's root; /var/run and
  // its target are the same in both.
  std::string resolved = path;
  const std::string var_run = "/var/run";
  if (path.rfind(var_run, 0) == 0) {
    // Where /var/run leads to /run, and with server 815, "/var/run/redis/x" becomes
    // /proc/815/root/run/redis/x. Left as it was, the link would be followed from the test
    // process's root.
    resolved = fs::canonical(var_run).string() + path.substr(var_run.size());
  }
  // Through the persistent server, which outlives restarts of the volatile one.
  return "/proc/" + std::to_string(_redis_pids.at(1)) + "/root" + resolved;
}

// Starts the new server from the test process without entering the namespaces; it gets its folder
// and socket through the /proc path. The volatile server saves nothing, so the new one starts
// empty.
bool Station::restart_volatile_server() {
  const pid_t old = _redis_pids.at(0);
  const std::string dir = inside("/var/run/redis/volatile");
  const std::string socket = dir + "/redis-server.sock";
  dcf::testing::signal_process(old, SIGTERM);
  dcf::testing::signal_process(old, SIGCONT);
  // The program is its parent: the old server is gone once it has removed its socket.
  if (!wait_until([&] { return !fs::exists(socket); })) {
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", socket.c_str(), "--dir",
             dir.c_str(), "--save", "", "--appendonly", "no", "--logfile",
             (dir + "/redis.log").c_str(), nullptr);
    ::_exit(127);
  }
  // The id is stored before the wait, so that the destructor also stops a server that does not
  // answer in time.
  _redis_pids.at(0) = pid;
  return wait_until([&] { return redis(socket, {"PING"}) == "+PONG\r\n"; });
}

// SIGTERM lets the server close its files in order and remove its socket.
bool Station::restart_persistent_server() {
  return replace_persistent_server(SIGTERM, nullptr);
}

// SIGKILL gives the server no chance to tidy up. `while_down` runs between its end and the new
// start and may change the files left behind; if it returns false, no new server is started.
bool Station::cut_persistent_server(const std::function<bool()>& while_down) {
  return replace_persistent_server(SIGKILL, while_down);
}

bool Station::replace_persistent_server(int signal, const std::function<bool()>& while_down) {
  const pid_t old = _redis_pids.at(1);
  const std::string root = "/proc/" + std::to_string(old);
  // Until the old server has gone, it answers on the socket itself: the new one is told apart
  // by its run id,
  const std::string old_run = run_id(inside(PERSISTENT_SOCK));
  // The new server runs in the station's namespaces, taken before the old one goes.
  const int mnt = ::open((root + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  // The open descriptors keep the namespaces alive and reachable after the old server's /proc
  // folder is gone.
  const int net = ::open((root + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (mnt < 0 || net < 0) {
    ::close(mnt);
    ::close(net);
    return false;
  }
  // Until the old server has ended, an answer may still be its own.
  const auto ended = [&] {
    // The line reads like "815 (redis-server) S ...". The name may itself contain a parenthesis,
    // so the last one is sought, and the state letter stands two characters after it. "Z" counts
    // as ended, since a zombie stays until its parent reaps it; so does a text without a
    // parenthesis.
    const std::string stat = read_file(root + "/stat");
    const std::size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || stat.compare(name_end + 2, 1, "Z") == 0;
  };
  dcf::testing::signal_process(old, signal);
  dcf::testing::signal_process(old, SIGCONT);
  // Killed, it leaves its socket and its files as they are: they are the test's until the new
  // one starts (and removes the socket left).
  if (signal == SIGKILL && (!wait_until(ended, PATIENCE) || (while_down && !while_down()))) {
    ::close(mnt);
    ::close(net);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // From here on, fixed paths such as PERSISTENT_SOCK mean the station's files in this child.
    if (::setns(mnt, CLONE_NEWNS) != 0 || ::setns(net, CLONE_NEWNET) != 0) {
      ::_exit(98);
    }
    // The old server is gone once it has removed its socket; its data file is then complete.
    if (signal != SIGKILL && !wait_until([] { return !fs::exists(PERSISTENT_SOCK); }, PATIENCE)) {
      ::_exit(97);
    }
    const std::string dir = "/var/run/redis/persistent";
    // Comes after the wait above, so that the mending does not work on files the old server is
    // still writing.
    mend_append_only_files(dir + "/appendonlydir");
    ::execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", PERSISTENT_SOCK,
             "--dir", dir.c_str(), "--save", "", "--appendonly", "yes", "--logfile",
             (dir + "/redis.log").c_str(), nullptr);
    ::_exit(127);
  }
  // Device and inode number identify a namespace, so the pair taken here can be compared with that
  // of the new process.
  struct stat station_mnt {};
  ::fstat(mnt, &station_mnt);
  ::close(mnt);
  ::close(net);
  if (pid < 0) {
    return false;
  }
  // The station's files are seen through the new server's process only once it has entered
  // the station's mount namespace: before, its root is this process's (where another station
  // may serve on the same path).
  const std::string new_mnt = "/proc/" + std::to_string(pid) + "/ns/mnt";
  // If the child could not enter the namespace and exited, the numbers do not come to match, and
  // the wait runs out with false.
  if (!wait_until([&] {
        struct stat seen {};
        return ::stat(new_mnt.c_str(), &seen) == 0 && seen.st_ino == station_mnt.st_ino &&
               seen.st_dev == station_mnt.st_dev;
      })) {
    return false;
  }
  // From here on inside() leads through the new process, which is why its namespace had to be
  // confirmed first.
  _redis_pids.at(1) = pid;
  // The new one is also told apart by its run id.
  return wait_until(ended, PATIENCE) &&
         wait_until(
             [&] {
               // An empty id means that no usable answer came, and an id equal to the old one that
               // the old server gave it.
               const std::string run = run_id(inside(PERSISTENT_SOCK));
               // and answers commands once its data is loaded
               return !run.empty() && run != old_run &&
                      redis(inside(PERSISTENT_SOCK), {"PING"}) == "+PONG\r\n";
             },
             PATIENCE);
}

std::string Station::hub_control(const std::vector<std::string>& args) const {
  return platform::sim::hub_control(inside(HUB_DIR), args);
}

std::string Station::central_system_control(const std::vector<std::string>& args) const {
  if (!_setup.central_system) {
    throw std::runtime_error("the station has no central system");
  }
  // The folder is the test's own path, the same on both sides, so it does not go through inside().
  return platform::sim::control(_setup.central_system->dir, sim::central_system::kControlSocketName,
                                "central system", args, sim::central_system::kControlPatience);
}

// Reads the record from its beginning at each call, so the result holds the events up to now and
// not just the new ones. Without a central system it is empty, where central_system_control
// throws.
std::vector<toolbox::Json> Station::central_system_record() const {
  std::vector<toolbox::Json> events;
  if (!_setup.central_system) {
    return events;
  }
  std::ifstream in(_setup.central_system->dir + "/record.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (in.eof()) {
      break;  // a line still being written: read next time
    }
    events.push_back(toolbox::parse_json(line));
  }
  return events;
}

std::string Station::bluez_control(const std::vector<std::string>& args) const {
  return platform::sim::control(inside(BLUEZ_DIR), sim::bluez::CONTROL_SOCKET_NAME, "fake BlueZ",
                                args, sim::bluez::CONTROL_PATIENCE);
}

// True means that output came or that the pipe stayed silent for 100 ms; false means that the last
// writer has closed it or the read failed. A loop on this call therefore needs a deadline of its
// own.
bool Station::read_some() {
  pollfd pfd{_out, POLLIN, 0};
  if (::poll(&pfd, 1, 100) <= 0) {
    return true;
  }
  char buf[8192];
  const ssize_t n = ::read(_out, buf, sizeof buf);
  if (n <= 0) {
    return false;
  }
  _output.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Uses the common patience; a slow step can pass a longer one to the other form.
bool Station::wait_for_line(const std::string& logger, const std::string& text, std::size_t from) {
  return wait_for_line(logger, text, PATIENCE, from);
}

bool Station::wait_for_line(const std::string& logger, const std::string& text,
                            std::chrono::seconds patience, std::size_t from) {
  const auto deadline = Clock::now() + patience;
  // The search starts with what was already read, so a line that came before the call counts too.
  // To ask for a new one, pass the size of the output noted earlier as `from`; a value past the
  // end is clamped.
  while (line_position(_output.substr(std::min(from, _output.size())), logger, text) ==
         std::string::npos) {
    // Once the output has ended, no further line can come, and the answer is false at once instead
    // of after the patience.
    if (Clock::now() > deadline || !read_some()) {
      return false;
    }
  }
  return true;
}

// The output is read to its end before the program is waited for: a program blocked on a full pipe
// would otherwise not get to its exit.
int Station::wait() {
  const auto deadline = Clock::now() + PATIENCE;
  while (read_some()) {
    if (Clock::now() > deadline) {
      // Killed here, the program ends, so the wait below returns, with a status that tells of the
      // signal; the text added to the output shows why in a failed test.
      _program.signal(SIGKILL);
      _output += "\n(killed: no end within the patience)";
      break;
    }
  }
  return _program.wait();
}

// Builds the text of a WebSocket upgrade request and sends nothing. The Origin header repeats the
// origin the ticket was issued for, and the empty line at the end closes the header.
std::string live_log_upgrade(const std::string& socket) {
  const std::string origin = "http://127.0.0.1";
  const redis_utils::RedisInterface ri(socket);
  // A session of the test's own, as the set-up server records one whose page asks for a ticket.
  const std::string session = "whole-station-test";
  dcf::log::keep_live_log_session(ri, session, std::chrono::hours(1));
  const std::string ticket = dcf::log::issue_live_log_ticket(ri, origin, session);
  return "GET /?ticket=" + ticket + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Sends one command on a connection of its own and returns the raw reply with its type sign, such
// as "+PONG\r\n" or ":0\r\n". The result is empty when no server accepts the connection.
std::string redis(const std::string& socket, const std::vector<std::string>& args) {
  const int fd = connect_unix(socket);
  if (fd < 0) {
    return "";
  }
  std::string request = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& arg : args) {
    // Lengths are counted in bytes, so arguments may hold spaces and line ends: {"GET", "k"} goes
    // out as "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
    request += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
  }
  std::string reply;
  if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (;;) {
      const std::size_t header_end = reply.find("\r\n");
      if (header_end != std::string::npos) {
        // Replies other than a bulk string are taken as complete with their first line, so an
        // array is not waited for in full.
        if (reply[0] != '$') {
          break;
        }
        const long body = std::stol(reply.substr(1, header_end - 1));
        // For "$5\r\nhello\r\n" the header ends at 2, and 2 + 2 + 5 + 2 = 11 bytes make the reply
        // complete. A length of -1 means no value, and no body follows it.
        if (body < 0 || reply.size() >= header_end + 2 + static_cast<std::size_t>(body) + 2) {
          break;
        }
      }
      // Blocks until more arrives; a closed connection ends the loop with whatever came before.
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// The subscription and the request use two connections, since a connection that has subscribed
// takes no ordinary commands in this protocol.
std::string command_answer(const std::string& socket, const std::string& request,
                           const std::string& request_channel, const std::string& answer_channel) {
  const int fd = connect_unix(socket);
  if (fd < 0) {
    return "";
  }
  const std::string subscribe = "*2\r\n$9\r\nSUBSCRIBE\r\n$" +
                                std::to_string(answer_channel.size()) + "\r\n" + answer_channel +
                                "\r\n";
  std::string received;
  const auto read_until = [&](const std::string& text) {
    const auto deadline = Clock::now() + PATIENCE;
    char buf[4096];
    // The text is sought in everything received so far, so something that came along with an
    // earlier piece is found without another read.
    while (received.find(text) == std::string::npos && Clock::now() < deadline) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) {
        continue;
      }
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        return;
      }
      received.append(buf, static_cast<std::size_t>(n));
    }
  };
  if (::write(fd, subscribe.data(), subscribe.size()) == static_cast<ssize_t>(subscribe.size())) {
    read_until(":1\r\n");  // subscribed before the request goes out
    redis(socket, {"PUBLISH", request_channel, request});
    // The answer may arrive in pieces: first its key is awaited, then the braces that close an
    // object within an object.
    read_until("\"response\"");
    read_until("}}");
  }
  ::close(fd);
  // Cuts off the confirmation of the subscription. What is returned begins at the message's type
  // and still has the protocol's lengths and the channel's name before the payload.
  const std::size_t at = received.find("$7\r\nmessage");
  return at == std::string::npos ? "" : received.substr(at);
}

// Returns where the matching line begins, counted from the start of the text given here; a caller
// that passes a part of the output has to add its offset.
std::size_t line_position(const std::string& output, const std::string& logger,
                          const std::string& text) {
  // The brackets make the whole name count: "Evse-0" does not match a line of "Evse-01".
  const std::string tag = "][" + logger + "][";
  std::size_t begin = 0;
  while (begin < output.size()) {
    std::size_t end = output.find('\n', begin);
    if (end == std::string::npos) {
      // A last line without a line end is searched as well, so text can be found while its line is
      // still being written.
      end = output.size();
    }
    const std::string_view line(output.data() + begin, end - begin);
    // An empty logger name matches lines of whatever logger, and also lines that have no logger
    // tag.
    if ((logger.empty() || line.find(tag) != std::string_view::npos) &&
        line.find(text) != std::string_view::npos) {
      return begin;
    }
    begin = end + 1;
  }
  return std::string::npos;
}

double monotonic_now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds with a fraction: 12 s and 500000000 ns give 12.5. The clock is not moved by changes of
  // the system time, so differences between two readings hold.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

pid_t pid_of_line(const std::string& output, const std::string& logger, const std::string& text) {
  const std::size_t at = line_position(output, logger, text);
  // The first " [" of the line stands before the process id, as in "2024-03-05 07:08:09,123
  // [815][INFO][...". With no matching line, the search is skipped and the result is -1.
  const std::size_t open = at == std::string::npos ? at : output.find(" [", at);
  if (open == std::string::npos) {
    return -1;
  }
  // Skips the space and the bracket; strtol stops by itself at the closing one.
  return static_cast<pid_t>(std::strtol(output.c_str() + open + 2, nullptr, 10));
}

}  // namespace dcf::testing::station
