// dcf_hub_sim: the IoT hub simulator.
//
//   dcf_hub_sim --dir DIR --devices FILE --cert FILE --key FILE --ca FILE [--host NAME]
//               [--plugin FILE] [--broker FILE]
//
// The broker program is --broker, else DCF_MOSQUITTO_BROKER of the environment, else the one the
// build found; it must be of the plugin's architecture.
// FILE of --devices is a JSON object from device id to the device's base64 key, readable by its
// owner only. Runs one broker per device, writes DIR/endpoints.json and serves the control socket
// DIR/hub.sock until SIGINT or SIGTERM; then stops the brokers and removes the socket. Prints
// "ready" on standard output once it serves.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "sim/hub/control_server.hpp"
#include "sim/hub/hub.hpp"
#include "toolbox/json.hpp"

namespace {

namespace asio = boost::asio;
using dcf::sim::hub::HubSetup;

constexpr const char* USAGE =
    "usage: dcf_hub_sim --dir DIR --devices FILE --cert FILE --key FILE --ca FILE "
    "[--host NAME] [--plugin FILE] [--broker FILE]\n";

// The devices and their keys; the file must not be readable by others, as the keys are secret.
std::vector<std::pair<std::string, std::string>> read_devices(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::invalid_argument("cannot read " + path);
  }
  if ((st.st_mode & 077) != 0) {
    throw std::invalid_argument(path + " is readable by others; it holds device keys");
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const auto devices = dcf::toolbox::try_parse_json(text.str());
  if (!devices || !devices->is_object() || devices->empty()) {
    throw std::invalid_argument(path + " is not a JSON object of device ids and keys");
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, key] : devices->items()) {
    const bool plain_id = !id.empty() && id.find_first_not_of(
                                             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                             "0123456789-._:") == std::string::npos;
    if (!plain_id || !key.is_string() || key.get<std::string>().empty()) {
      throw std::invalid_argument(path +
                                  ": device ids are letters, digits and -._: and keys "
                                  "are texts");
    }
    out.emplace_back(id, key.get<std::string>());
  }
  return out;
}

HubSetup parse(int argc, char** argv) {
  HubSetup setup;
  setup.plugin_file = DCF_HUB_PLUGIN;
  const char* broker = std::getenv("DCF_MOSQUITTO_BROKER");
  setup.broker_program = broker != nullptr && *broker != '\0' ? broker : DCF_MOSQUITTO_BROKER;
  std::string devices;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      throw std::invalid_argument("missing value of " + arg);
    }
    const std::string value = argv[++i];
    if (arg == "--dir") {
      setup.folder = value;
    } else if (arg == "--devices") {
      devices = value;
    } else if (arg == "--cert") {
      setup.cert_file = value;
    } else if (arg == "--key") {
      setup.key_file = value;
    } else if (arg == "--ca") {
      setup.ca_file = value;
    } else if (arg == "--host") {
      setup.hub_host = value;
    } else if (arg == "--plugin") {
      setup.plugin_file = value;
    } else if (arg == "--broker") {
      setup.broker_program = value;
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  if (setup.folder.empty() || devices.empty() || setup.cert_file.empty() ||
      setup.key_file.empty() || setup.ca_file.empty()) {
    throw std::invalid_argument("--dir, --devices, --cert, --key and --ca are required");
  }
  setup.devices = read_devices(devices);
  // The brokers and the devices read these paths from elsewhere.
  for (std::string* path :
       {&setup.folder, &setup.cert_file, &setup.key_file, &setup.ca_file, &setup.plugin_file}) {
    *path = std::filesystem::absolute(*path).lexically_normal().string();
  }
  return setup;
}

}  // namespace

int main(int argc, char** argv) {
  HubSetup setup;
  try {
    setup = parse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dcf_hub_sim: %s\n%s", e.what(), USAGE);
    return 2;
  }
  asio::io_context io;
  int status = 0;
  try {
    dcf::sim::hub::Hub hub(io, setup);
    dcf::sim::hub::ControlServer server(io, hub);
    asio::signal_set stops(io, SIGINT, SIGTERM);
    asio::signal_set children(io, SIGCHLD);
    const auto stop = [&] {
      server.close();
      hub.stop();
      io.stop();
    };
    stops.async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) {
        stop();
      }
    });
    std::function<void()> watch_children = [&] {
      children.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) {
          return;
        }
        for (pid_t pid; (pid = ::waitpid(-1, nullptr, WNOHANG)) > 0;) {
          hub.reaped(pid);
        }
        watch_children();
      });
    };
    watch_children();
    asio::co_spawn(io, hub.start(), [&](std::exception_ptr failure) {
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "dcf_hub_sim: %s\n", e.what());
        }
        status = 1;
        stop();
        return;
      }
      asio::co_spawn(io, server.serve(), asio::detached);
      std::puts("ready");
      std::fflush(stdout);
    });
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dcf_hub_sim: %s\n", e.what());
    return 1;
  }
  return status;
}
