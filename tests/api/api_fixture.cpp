#include "tests/api/api_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "api/command_registry.hpp"
#include "cloudiot/backlog.hpp"
#include "cloudiot/handler.hpp"
#include "cloudiot/one_shot_handler.hpp"
#include "network/network.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "redis_utils/reply.hpp"
#include "src/api/command_registry.hpp"
#include "src/evse/store_sockets.hpp"
#include "system/system.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/rfid/service_fixture.hpp"
#include "tests/src/config/station_store.hpp"
#include "toolbox/versionmanager/version_manager.hpp"

namespace dcf::api::testing {

config::ConfigHandler& fresh_station_store() {
  // The process's device simulator, before any test builds the network manager: its modem driver
  // requests power lines from the simulator's GPIO bank.
  (void)rfid::testing::ServiceWorld::get();
  config::ConfigHandler& store = morlan::config::testing::station_store();
  dcf::testing::RedisPair::get().flush_all();
  store.initialize();
  return store;
}

void build_station_services() {
  // The RFID service on the simulated reader, built once, before any fork.
  static rfid::RfidHandler& rfid_service = [] {
    (void)rfid::testing::ServiceWorld::get();
    rfid::RfidHandler::initialize(rfid::testing::factory_spi(), rfid::testing::factory_gpio());
    return std::ref(rfid::RfidHandler::instance());
  }();
  (void)rfid_service;
  (void)network::Network::instance();
}

void build_setup_tab_services() {
  build_station_services();
  static const bool built = [] {
    const auto& pair = dcf::testing::RedisPair::get();
    evse::configure_store_sockets(
        config::StoreSockets{pair.volatile_socket(), pair.persistent_socket()});
    ocpp16::OCPPConfigHandler::configure(pair.persistent_socket());
    cloudiot::Backlog::configure(pair.persistent_socket());
    cloudiot::OneShotHandler::configure(pair.volatile_socket());
    cloudiot::CloudIoTHandler::configure(pair.volatile_socket());
    static const dcf::testing::TempDir dir;
    std::ofstream(dir.path() / "version") << "2.4.1\n";
    toolbox::VersionManager::set_version_file_path((dir.path() / "version").string());
    toolbox::VersionManager::instance().initialize();
    (void)system::System::instance();
    (void)cloudiot::CloudIoTHandler::instance();
    (void)ocpp16::OCPPConfigHandler::instance();
    return true;
  }();
  (void)built;
}

namespace {

void register_station_commands(ChargeboxApi& api) {
  morlan::api::register_project_api_commands(api);
  register_shared_api_commands(api);
}

}  // namespace

dcf::testing::Child start_supervisor_side(
    const std::function<void()>& prepare,
    const std::function<void(ChargeboxApi&)>& register_first) {
  dcf::testing::Child child(dcf::testing::start_child([&] {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a crashed test
    if (prepare) {
      prepare();
    }
    ChargeboxApi listener;
    if (register_first) {
      register_first(listener);
    }
    register_station_commands(listener);
    // Subscribed only once every command is known: the test calls as soon as the subscription
    // shows, and a request for a command not registered yet would go unanswered.
    listener.initialize(std::make_unique<redis_utils::RedisInterface>(
        dcf::testing::RedisPair::get().volatile_socket()));
    for (;;) {
      ::pause();
    }
    return 0;
  }));
  if (!child || !ApiOnPair::wait_for_subscribers(ApiConfig{}.req_channel, 1)) {
    child.kill_and_wait();
  }
  return child;
}

std::unique_ptr<ChargeboxApi> make_station_caller(ApiConfig config) {
  auto api = std::make_unique<ChargeboxApi>(std::move(config));
  api->initialize(std::make_unique<redis_utils::RedisInterface>(
      dcf::testing::RedisPair::get().volatile_socket()));
  register_station_commands(*api);
  api->shutdown();  // calls only
  return api;
}

namespace {

constexpr const char* NO_ANSWER = "no answer within the patience";
// Longer than any call's own deadline on a busy machine, shorter than the test's time-out.
constexpr auto ANSWER_PATIENCE = std::chrono::seconds(120);

bool write_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads `fd` into `buffer` until it holds `end` (then moves what comes before it, without it,
// to `*line`) or, without `end`, until the end of the input. False at the end of the input before
// `end`, on an error, or when nothing came for ANSWER_PATIENCE; the clock is the real one, since
// a test may have replaced the process's.
bool read_until(int fd, std::optional<char> end, std::string& buffer, std::string* line = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + ANSWER_PATIENCE;
  for (;;) {
    if (end) {
      if (const std::size_t at = buffer.find(*end); at != std::string::npos) {
        *line = buffer.substr(0, at);
        buffer.erase(0, at + 1);
        return true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return false;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n == 0 && !end;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

Json in_child(const std::function<Json()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Json{{"child failed", "pipe"}};
  }
  dcf::testing::Child child(dcf::testing::start_child([&] {
    ::close(fds[0]);
    const std::string text = toolbox::dump_json(body());
    return write_all(fds[1], text) ? 0 : 2;
  }));
  ::close(fds[1]);
  std::string text;
  const bool ended = read_until(fds[0], std::nullopt, text);
  ::close(fds[0]);
  if (!ended) {
    child.kill_and_wait();
    return Json{{"child failed", NO_ANSWER}};
  }
  const int status = child.wait();
  if (status != 0) {
    return Json{{"child failed", status}};
  }
  return toolbox::parse_json(text);
}

namespace {

// A command that the caller process rebuilds from its name and arguments: only its request
// crosses, the work runs at the API's serving end.
class Forwarded final : public ApiCommand {
 public:
  Forwarded(std::string_view name, Json kwargs) : ApiCommand(name, std::move(kwargs)) {}

 private:
  Json _do() override { throw std::logic_error("a forwarded command runs where it is served"); }
};

// The caller process's loop: a command per line in, its outcome per line out, until the pipe ends.
int serve_calls(const ChargeboxApi& api, int in, int out) {
  std::string pending;
  for (;;) {
    std::string line;
    if (!read_until(in, '\n', pending, &line)) {
      return 0;
    }
    const Json request = toolbox::parse_json(line);
    const std::string name = request.at("class");
    const Forwarded command(name, request.at("kwargs"));
    if (!write_all(out, toolbox::dump_json(outcome(api, command)) + "\n")) {
      return 2;
    }
  }
}

}  // namespace

CallerProcess::CallerProcess(const ChargeboxApi& api) {
  int commands[2];
  int outcomes[2];
  if (::pipe2(commands, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  if (::pipe2(outcomes, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(commands[0]);
    ::close(commands[1]);
    throw std::system_error(error, std::generic_category(), "pipe");
  }
  _child = dcf::testing::Child(dcf::testing::start_child([&] {
    ::close(commands[1]);
    ::close(outcomes[0]);
    return serve_calls(api, commands[0], outcomes[1]);
  }));
  ::close(commands[0]);
  ::close(outcomes[1]);
  _to = commands[1];
  _from = outcomes[0];
}

CallerProcess::~CallerProcess() {
  ::close(_to);  // the child's loop ends at the end of its input
  std::string rest;
  if (!read_until(_from, std::nullopt, rest)) {
    _child.signal(SIGKILL);
  }
  ::close(_from);
  _child.wait();
}

Json CallerProcess::call(const ApiCommand& command) {
  const Json request{{"class", command.class_name()}, {"kwargs", command.kwargs()}};
  std::string line;
  if (!write_all(_to, toolbox::dump_json(request) + "\n") ||
      !read_until(_from, '\n', _pending, &line)) {
    return Json{{"child failed", NO_ANSWER}};
  }
  return toolbox::parse_json(line);
}

Json outcome(const ChargeboxApi& api, const ApiCommand& command) {
  try {
    return Json{{"data", api.call(command)}};
  } catch (const ApiException& e) {
    return Json{{"error", e.what()}};
  }
}

void ApiOnPair::start(ApiConfig config) {
  if (_api) {
    _api->shutdown();
  }
  fresh_station_store();
  build_station_services();
  const auto& pair = dcf::testing::RedisPair::get();
  _volatile = std::make_unique<redis_utils::RedisInterface>(pair.volatile_socket());
  _persistent = std::make_unique<redis_utils::RedisInterface>(pair.persistent_socket());
  const std::string channel = config.req_channel;
  _api = std::make_unique<ChargeboxApi>(std::move(config));
  // The commands first: a request that comes once the subscription shows finds them.
  morlan::api::register_project_api_commands(*_api);
  register_shared_api_commands(*_api);
  _api->initialize(std::make_unique<redis_utils::RedisInterface>(pair.volatile_socket()));
  ASSERT_TRUE(wait_for_subscribers(channel, 1));
}

void ApiOnPair::TearDown() {
  if (_api) {
    _api->shutdown();
  }
}

bool ApiOnPair::wait_for_subscribers(const std::string& channel, int n) {
  auto& server = dcf::testing::RedisPair::get().volatile_server();
  const std::string expected = "$" + std::to_string(channel.size()) + "\r\n" + channel +
                               "\r\n:" + std::to_string(n) + "\r\n";
  return dcf::testing::wait_until([&] {
    return server.command({"PUBSUB", "NUMSUB", channel}).find(expected) != std::string::npos;
  });
}

}  // namespace dcf::api::testing
