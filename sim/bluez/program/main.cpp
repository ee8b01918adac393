// dcf_fake_bluez: the fake BlueZ program.
//
//   dcf_fake_bluez --dir DIR [--trace PATH] [--bus ADDRESS] [--absent] [--adapter-after N]
//
// Connects to the bus at ADDRESS (the system bus, as DBUS_SYSTEM_BUS_ADDRESS names it, unless
// given), serves BlueZ's objects and control commands on DIR/bluez.sock until SIGINT or
// SIGTERM, and traces every call to PATH (DIR/trace.log unless given). Prints "ready" once it
// serves.
#include <signal.h>

#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth/dbus/main_loop.hpp"
#include "platform/sim/sim_control_server.hpp"
#include "sim/bluez/fake_bluez.hpp"

namespace {

namespace bluez = dcf::sim::bluez;
namespace dbus = dcf::bluetooth::dbus;

struct Arguments {
  std::string dir;
  std::string trace;
  std::string bus;
  bluez::Options options;
};

Arguments parse(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--absent") {
      a.options.absent = true;
      continue;
    }
    if (i + 1 >= argc) {
      throw std::invalid_argument("missing value of " + arg);
    }
    const std::string value = argv[++i];
    if (arg == "--dir") {
      a.dir = value;
    } else if (arg == "--trace") {
      a.trace = value;
    } else if (arg == "--bus") {
      a.bus = value;
    } else if (arg == "--adapter-after") {
      a.options.adapter_after = std::stoi(value);
    } else {
      throw std::invalid_argument("unknown option " + arg);
    }
  }
  if (a.dir.empty()) {
    throw std::invalid_argument("--dir is needed");
  }
  if (a.trace.empty()) {
    a.trace = a.dir + "/trace.log";
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  // Stop signals are taken synchronously by one thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    const Arguments args = parse(argc, argv);
    auto bus =
        args.bus.empty() ? dbus::Connection::open_system() : dbus::Connection::open(args.bus);
    dcf::sim::Trace trace;
    trace.start(args.trace);
    bluez::FakeBluez fake(*bus, trace, args.options);
    dbus::MainLoop loop(*bus);

    // Control commands run on the loop's thread; the server's threads wait for their outcome.
    dcf::platform::sim::ControlServer control(
        args.dir + "/" + bluez::CONTROL_SOCKET_NAME, [&](const std::vector<std::string>& words) {
          auto outcome = std::make_shared<std::promise<std::pair<bool, std::string>>>();
          auto answer = outcome->get_future();
          loop.post([&fake, words, outcome] {
            auto answered = std::make_shared<bool>(false);
            try {
              fake.control(words, [outcome, answered](bool ok, std::string text) {
                *answered = true;
                outcome->set_value({ok, std::move(text)});
              });
            } catch (const std::exception& e) {
              if (!*answered) {
                outcome->set_value({false, e.what()});
              }
            }
          });
          if (answer.wait_for(bluez::CONTROL_PATIENCE) != std::future_status::ready) {
            throw std::runtime_error("the fake BlueZ did not finish the command in time");
          }
          auto [ok, text] = answer.get();
          if (!ok) {
            throw std::runtime_error(text);
          }
          return text;
        });
    std::thread stopper([&] {
      int signal = 0;
      sigwait(&stop_signals, &signal);
      loop.quit();
    });
    std::printf("ready\n");
    std::fflush(stdout);
    try {
      loop.run();
    } catch (...) {
      ::kill(::getpid(), SIGTERM);  // lets the stopper end
      stopper.join();
      throw;
    }
    control.stop();
    ::kill(::getpid(), SIGTERM);  // a no-op for the stopper when it has already seen one
    stopper.join();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dcf_fake_bluez: %s\n", e.what());
    return 1;
  }
}
