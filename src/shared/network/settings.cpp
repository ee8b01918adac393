#include "network/settings.hpp"

#include <atomic>
#include <mutex>

namespace dcf::network {
namespace {

std::mutex root_mutex;  // guards root
std::filesystem::path root = "/";
std::atomic<double> time_limit{NMCLI_TIME_LIMIT};
toolbox::Event stop_event;

}  // namespace

void set_fs_root(std::filesystem::path new_root) {
  std::lock_guard lock(root_mutex);
  root = std::move(new_root);
}

std::filesystem::path fs_root() {
  std::lock_guard lock(root_mutex);
  return root;
}

std::filesystem::path sys_dir() {
  return fs_root() / "sys";
}

std::filesystem::path proc_dir() {
  return fs_root() / "proc";
}

void set_nmcli_time_limit(double seconds) {
  time_limit.store(seconds);
}

double nmcli_time_limit() {
  return time_limit.load();
}

toolbox::Event& nmcli_stop() {
  return stop_event;
}

toolbox::CallOptions nmcli_options(bool log_output) {
  toolbox::CallOptions options;
  options.log_output = log_output;
  options.time_limit = nmcli_time_limit();
  options.stop = &stop_event;
  options.env = {{"LC_ALL", "C.UTF-8"}};
  return options;
}

}  // namespace dcf::network
