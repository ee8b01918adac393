#include "tests/src/ocpp/client/station_paths.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "redis_utils/unix_socket_path.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace dcf::morlan::ocpp::testing {
namespace {

namespace fs = std::filesystem;

bool g_entered = false;  // written by main before any thread

void link_socket(std::string_view station_path, const std::string& real) {
  const fs::path path(station_path);
  fs::create_directories(path.parent_path());
  fs::remove(path);
  fs::create_symlink(real, path);
}

}  // namespace

void enter_station_paths() {
  std::error_code ignored;
  fs::create_directories("/var/run/redis", ignored);
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/home", "tmpfs", 0, "mode=0755") != 0 ||
      ::mount("tmpfs", "/var/run/redis", "tmpfs", 0, "mode=0755") != 0) {
    return;
  }
  g_entered = true;
}

bool station_paths() {
  return g_entered;
}

void lay_out_station_paths() {
  std::string text = dcf::testing::read_file(DCF_SOURCE_DIR "/resources/config_static.cfg");
  const std::string one = "n_connectors = 1";
  text.replace(text.find(one), one.size(), "n_connectors = 2");
  fs::create_directories("/home/pi/config");
  std::ofstream("/home/pi/config/config_static.cfg") << text;
  const auto& pair = dcf::testing::RedisPair::get();
  link_socket(redis_utils::UnixSocketPath::volatile_sock, pair.volatile_socket());
  link_socket(redis_utils::UnixSocketPath::persistent_sock, pair.persistent_socket());
}

}  // namespace dcf::morlan::ocpp::testing
