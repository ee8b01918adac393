#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/central_system/control_server.hpp"
#include "sim/central_system/record.hpp"
#include "sim/central_system/session.hpp"

namespace dcf::sim::central_system {

struct Options {
  std::string dir;          // the program's folder: control socket, port file, default record
  std::uint16_t port = 0;   // on the loopback address; 0 takes a free one
  std::string record_path;  // empty: <dir>/record.jsonl
  std::string script_path;  // empty: the built-in answers
  // TLS on every connection when both are given: the server's certificate chain and key (PEM).
  std::string tls_cert_path;
  std::string tls_key_path;
  // A file whose first line is "user:password": openings must carry it as Basic authentication.
  std::string credentials_path;
};

// A central system for the charge point to talk to: accepts websocket connections at
// "/<identity>" on loopback, records everything, answers the charge point's calls by its script,
// and sends calls and raw texts at the control interface's command. Runs on the loop it is given,
// which one thread runs.
//
// Control commands (the control socket, the program dcf_central_system_ctl, command()):
//   ping                    -> pong
//   port                    -> the port it listens on
//   connections             -> "<number> <identity> <path>" for each open connection
//   call [--conn N] [--id ID] [--timeout S] ACTION [PAYLOAD]
//                           -> sends [2, ID, ACTION, PAYLOAD] and gives the answer frame as
//                              received; refused when none comes within S seconds (10, at most
//                              60) or the connection ends first. ID is a fresh UUID unless given,
//                              PAYLOAD {} unless given.
//   send [--conn N] TEXT    -> sends TEXT as one text message, exactly as given
//   script                  -> the answers in force, in the script's form
//   script PATH             -> answers by the script file PATH from now on
//   refuse STATUS           -> every later opening answered with that HTTP status (0: none)
//   drop [--conn N]         -> closes the TCP connection at once, without a close frame
//   ignore on|off|SECONDS   -> later openings are taken in and never answered, until "off" or
//                              for SECONDS; those held are closed when it ends
//   close-on ACTION [COUNT] -> the next COUNT calls of ACTION (1 unless given; 0: none) close
//                              their connection before they are answered
// Without --conn a command goes to the only open connection; "--" ends the options.
class CentralSystem {
 public:
  // Listens, opens the record and reads the script. Throws std::runtime_error or
  // std::invalid_argument with the reason when any of it fails.
  CentralSystem(boost::asio::io_context& loop, Options options);
  ~CentralSystem();
  CentralSystem(const CentralSystem&) = delete;
  CentralSystem& operator=(const CentralSystem&) = delete;

  std::uint16_t port() const { return _port; }

  // Writes the port file and starts accepting connections and commands.
  void start();
  // Takes nothing new, closes every open connection ("going away"), removes the control socket
  // and the port file.
  boost::asio::awaitable<void> stop();

  // Runs one control command; throws std::exception with the reason when it is refused.
  boost::asio::awaitable<std::string> command(std::vector<std::string> args);

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, int number);
  std::shared_ptr<Session> session_for(const std::optional<int>& number) const;
  bool ignoring() const;
  void end_ignoring();
  boost::asio::awaitable<void> hold_ignored(boost::asio::ip::tcp::socket socket, int number);
  boost::asio::awaitable<void> ignore_for(std::chrono::steady_clock::time_point until);
  void write_port_file() const;

  boost::asio::io_context& _loop;
  const Options _options;
  Record _record;
  Shared _shared;
  std::optional<boost::asio::ssl::context> _tls;
  Admission _admission;
  boost::asio::ip::tcp::acceptor _acceptor;
  std::uint16_t _port = 0;
  ControlServer _control;
  std::map<int, std::shared_ptr<Session>> _sessions;  // the open connections by number
  int _last_number = 0;
  // Openings are ignored until then; the connections held meanwhile.
  std::chrono::steady_clock::time_point _ignore_until =
      std::chrono::steady_clock::time_point::min();
  std::set<std::shared_ptr<boost::asio::ip::tcp::socket>> _ignored;
  bool _stopping = false;
};

}  // namespace dcf::sim::central_system
