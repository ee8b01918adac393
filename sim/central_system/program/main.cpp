// dcf_central_system: a scripted central system for the charge point to talk to (see kHelp).
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "sim/central_system/central_system.hpp"

namespace {

constexpr const char* kUsage =
    "usage: dcf_central_system --dir DIR [--port PORT] [--script FILE] [--record FILE]\n"
    "                          [--tls-cert PEM --tls-key PEM] [--credentials FILE]\n";

constexpr const char* kHelp =
    "\n"
    "A central system for the charge point to talk to, on 127.0.0.1:PORT (a free port unless\n"
    "given). The charge point connects to ws://127.0.0.1:PORT/<identity>; the subprotocol\n"
    "ocpp1.6 is selected when offered. Connections are numbered from 1.\n"
    "\n"
    "  DIR/port                 the port it listens on, written once it serves (it also prints\n"
    "                           \"listening on 127.0.0.1:PORT\")\n"
    "  DIR/record.jsonl         every opening, message and closing, one JSON line each\n"
    "                           (--record FILE elsewhere); emptied at start\n"
    "  DIR/central_system.sock  control commands, with dcf_central_system_ctl --dir DIR:\n"
    "      ping | port | connections\n"
    "      call [--conn N] [--id ID] [--timeout S] ACTION [PAYLOAD]   prints the answer frame\n"
    "      send [--conn N] TEXT                                        sends TEXT as it stands\n"
    "      script [FILE]            shows the answers in force, or answers by FILE from now on\n"
    "      refuse STATUS            answers every later opening with that HTTP status (0: none)\n"
    "      drop [--conn N]          closes the TCP connection without a close frame\n"
    "      ignore on|off|SECONDS    takes later openings in and never answers them\n"
    "      close-on ACTION [COUNT]  the next COUNT calls of ACTION close their connection\n"
    "                               before they are answered\n"
    "\n"
    "With --tls-cert and --tls-key every connection is TLS (wss://). With --credentials FILE\n"
    "an opening must carry Basic authentication of the first line of FILE (user:password),\n"
    "else it is answered 401. Pings of the charge point are recorded as \"ping\" events.\n"
    "\n"
    "Requests of the charge point are answered by the script FILE over built-in answers that\n"
    "accept everything; the script's \"on\" list sends calls when frames match, and the\n"
    "record holds each transaction (\"transaction\" events). Runs until SIGINT or SIGTERM.\n"
    "sim/README.md has the record and script forms.\n";

dcf::sim::central_system::Options parse_arguments(int argc, char** argv) {
  dcf::sim::central_system::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("%s%s", kUsage, kHelp);
      std::exit(0);
    }
    if (i + 1 >= argc) {
      throw std::invalid_argument("missing value of " + arg);
    }
    const std::string value = argv[++i];
    if (arg == "--dir") {
      options.dir = value;
    } else if (arg == "--port") {
      std::size_t used = 0;
      unsigned long port = 0;
      try {
        port = std::stoul(value, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used == 0 || used != value.size() || port > 65535) {
        throw std::invalid_argument("bad port " + value);
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--script") {
      options.script_path = value;
    } else if (arg == "--record") {
      options.record_path = value;
    } else if (arg == "--tls-cert") {
      options.tls_cert_path = value;
    } else if (arg == "--tls-key") {
      options.tls_key_path = value;
    } else if (arg == "--credentials") {
      options.credentials_path = value;
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  if (options.dir.empty()) {
    throw std::invalid_argument("--dir is required");
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  // The loop takes the stop signals; until its handler is in place they wait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  dcf::sim::central_system::Options options;
  try {
    options = parse_arguments(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dcf_central_system: %s\n%s", e.what(), kUsage);
    return 2;
  }
  try {
    std::filesystem::create_directories(options.dir);
    asio::io_context loop;
    dcf::sim::central_system::CentralSystem central_system(loop, options);
    asio::signal_set signals(loop, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) {
        return;
      }
      asio::co_spawn(
          loop,
          [&]() -> asio::awaitable<void> {
            co_await central_system.stop();
            loop.stop();
          },
          asio::detached);
    });
    central_system.start();
    std::printf("listening on 127.0.0.1:%u\n", unsigned{central_system.port()});
    std::fflush(stdout);
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    loop.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dcf_central_system: %s\n", e.what());
    return 1;
  }
  return 0;
}
