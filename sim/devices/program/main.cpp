// dcf_device_sim: the device simulator program.
//
//   dcf_device_sim --dir DIR [--model NAME[:key=value,...]]... [--trace PATH]
//
// Serves the models' devices on DIR/devices.sock until SIGINT or SIGTERM, then removes the
// socket. Prints "ready" on standard output once it serves.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "sim/comm_module/station_services.hpp"
#include "sim/devices/program/builtin_models.hpp"
#include "sim/devices/simulator.hpp"

namespace {

// The car's cards reach the simulated reader when both run: through the reader's own knob, as a
// call into the reader model. The station has one reader: every module's car uses it.
void wire_card_reader(dcf::sim::DeviceSimulator& simulator) {
  if (simulator.model("mfrc522") == nullptr) {
    return;
  }
  for (int n = 0;; ++n) {
    auto* module = dynamic_cast<dcf::sim::StationModuleModel*>(
        simulator.model("comm_module#" + std::to_string(n)));
    if (module == nullptr) {
      return;
    }
    module->services().car().card_reader = [&simulator](const std::string& uid, bool present) {
      try {
        simulator.control({"model", "mfrc522", "card", present ? "place" : "remove", uid});
      } catch (const std::exception& e) {
        std::fprintf(stderr, "dcf_device_sim: card %s: %s\n", uid.c_str(), e.what());
      }
    };
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dcf::sim;
  // Stop signals are taken synchronously by this thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ModelRegistry registry;
  register_builtin_models(registry);
  std::string dir;
  std::string trace;
  std::vector<std::unique_ptr<DeviceModel>> models;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (i + 1 >= argc) {
        throw std::invalid_argument("missing value of " + arg);
      }
      if (arg == "--dir") {
        dir = argv[++i];
      } else if (arg == "--model") {
        models.push_back(registry.make(argv[++i]));
      } else if (arg == "--trace") {
        trace = argv[++i];
      } else {
        throw std::invalid_argument("unknown argument " + arg);
      }
    }
    if (dir.empty()) {
      throw std::invalid_argument("--dir is required");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "dcf_device_sim: %s\nusage: dcf_device_sim --dir DIR [--model "
                 "NAME[:key=value,...]]... [--trace PATH]\n",
                 e.what());
    return 2;
  }
  try {
    DeviceSimulator simulator(dir, std::move(models));
    wire_card_reader(simulator);
    if (!trace.empty()) {
      simulator.trace().start(trace);
    }
    simulator.start();
    std::printf("ready\n");
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    simulator.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dcf_device_sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
