#include "sim/central_system/central_system.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>

#include "sim/central_system/control.hpp"
#include "sim/central_system/handshake.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/text.hpp"
#include "toolbox/utf8.hpp"
#include "toolbox/uuid.hpp"

namespace dcf::sim::central_system {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// How long the open connections are given to finish their closing handshakes at a stop.
constexpr auto kStopPatience = std::chrono::seconds(2);
constexpr auto kStopStep = std::chrono::milliseconds(10);
constexpr double kLongestIgnoreSeconds = 86400;

std::string record_path_of(const Options& options) {
  return options.record_path.empty() ? options.dir + "/" + kRecordFileName : options.record_path;
}

// The options that lead a call or send command, and the words after them.
struct CommandOptions {
  std::optional<int> connection;
  std::optional<std::string> unique_id;
  std::optional<std::chrono::milliseconds> patience;
  std::vector<std::string> rest;
};

int parse_connection(const std::string& text) {
  std::int64_t number = 0;
  try {
    number = toolbox::parse_int(text);
  } catch (const dcf::ValueError&) {
  }
  if (number < 1 || number > std::numeric_limits<int>::max()) {
    throw std::invalid_argument("bad connection number: " + text);
  }
  return static_cast<int>(number);
}

std::chrono::milliseconds parse_patience(const std::string& text) {
  double seconds = 0;
  try {
    seconds = toolbox::parse_float(text);
  } catch (const dcf::ValueError&) {
  }
  const auto longest = std::chrono::duration<double>(kLongestCallPatience).count();
  if (!(seconds > 0) || seconds > longest) {
    throw std::invalid_argument("bad time-out: " + text + " (seconds, more than 0, at most " +
                                std::to_string(static_cast<int>(longest)) + ")");
  }
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

bool is_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (toolbox::utf8::decode(text, pos) == toolbox::utf8::INVALID) {
      return false;
    }
  }
  return true;
}

CommandOptions parse_options(const std::vector<std::string>& args, bool call) {
  CommandOptions options;
  std::size_t i = 1;
  while (i < args.size() && args[i].starts_with("--")) {
    const std::string& option = args[i];
    if (option == "--") {
      ++i;
      break;
    }
    const bool known = option == "--conn" || (call && (option == "--id" || option == "--timeout"));
    if (!known) {
      throw std::invalid_argument("unknown option " + option + " of " + args[0]);
    }
    if (i + 1 >= args.size()) {
      throw std::invalid_argument("missing value of " + option);
    }
    const std::string& value = args[i + 1];
    if (option == "--conn") {
      options.connection = parse_connection(value);
    } else if (option == "--id") {
      options.unique_id = value;
    } else {
      options.patience = parse_patience(value);
    }
    i += 2;
  }
  options.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return options;
}

}  // namespace

CentralSystem::CentralSystem(asio::io_context& loop, Options options)
    : _loop(loop),
      _options(std::move(options)),
      _record(record_path_of(_options)),
      _shared{_record, Script(), TransactionBook(_record)},
      _acceptor(loop),
      _control(loop.get_executor(), _options.dir + "/" + kControlSocketName,
               [this](std::vector<std::string> args) { return command(std::move(args)); }) {
  if (!_options.script_path.empty()) {
    _shared.use(Script::load(_options.script_path));
  }
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), _options.port);
  boost::system::error_code ec;
  _acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    _acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    _acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    _acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(_options.port) + ": " +
                             ec.message());
  }
  _port = _acceptor.local_endpoint().port();
  if (!_options.tls_cert_path.empty() || !_options.tls_key_path.empty()) {
    _tls.emplace(asio::ssl::context::tls_server);
    _tls->use_certificate_chain_file(_options.tls_cert_path);
    _tls->use_private_key_file(_options.tls_key_path, asio::ssl::context::pem);
  }
  if (!_options.credentials_path.empty()) {
    std::ifstream in(_options.credentials_path);
    std::string line;
    if (!std::getline(in, line)) {
      throw std::runtime_error("cannot read the credentials file " + _options.credentials_path);
    }
    _admission.credentials = line;
  }
}

CentralSystem::~CentralSystem() = default;

void CentralSystem::write_port_file() const {
  // Written aside and renamed, so that a reader never sees half of it.
  const std::string path = _options.dir + "/" + kPortFileName;
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "we");
  const bool written = file != nullptr && std::fprintf(file, "%u\n", unsigned{_port}) > 0;
  const bool closed = file != nullptr && std::fclose(file) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot write the port file " + path + ": " + reason);
  }
}

void CentralSystem::start() {
  write_port_file();
  _control.start();
  asio::co_spawn(_loop, accept_loop(), asio::detached);
}

asio::awaitable<void> CentralSystem::stop() {
  _stopping = true;
  boost::system::error_code ignored;
  _acceptor.close(ignored);
  end_ignoring();
  _control.stop();
  ::unlink((_options.dir + "/" + kPortFileName).c_str());
  for (const auto& [number, session] : _sessions) {
    asio::co_spawn(
        _loop,
        [session]() { return session->close(boost::beast::websocket::close_code::going_away); },
        asio::detached);
  }
  const auto until = std::chrono::steady_clock::now() + kStopPatience;
  while (!_sessions.empty() && std::chrono::steady_clock::now() < until) {
    asio::steady_timer pause(_loop, kStopStep);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> CentralSystem::accept_loop() {
  while (!_stopping) {
    auto [ec, socket] = co_await _acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (_stopping || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        break;
      }
      continue;  // a connection that failed before it was accepted
    }
    asio::co_spawn(_loop, serve(std::move(socket), ++_last_number), asio::detached);
  }
}

bool CentralSystem::ignoring() const {
  return std::chrono::steady_clock::now() < _ignore_until;
}

void CentralSystem::end_ignoring() {
  _ignore_until = std::chrono::steady_clock::time_point::min();
  boost::system::error_code ignored;
  for (const auto& socket : _ignored) {
    socket->close(ignored);
  }
}

asio::awaitable<void> CentralSystem::hold_ignored(tcp::socket socket, int number) {
  _record.write(number, "ignored");
  auto held = std::make_shared<tcp::socket>(std::move(socket));
  _ignored.insert(held);
  // Whatever comes is read and dropped, until the client gives up or the ignoring ends.
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] =
        co_await held->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      break;
    }
  }
  _ignored.erase(held);
}

asio::awaitable<void> CentralSystem::ignore_for(std::chrono::steady_clock::time_point until) {
  asio::steady_timer timer(_loop, until);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (_ignore_until == until) {
    end_ignoring();
  }
}

asio::awaitable<void> CentralSystem::serve(tcp::socket socket, int number) {
  if (ignoring()) {
    co_await hold_ignored(std::move(socket), number);
    co_return;
  }
  asio::ssl::context* tls = _tls ? &*_tls : nullptr;
  std::optional<OpenedLink> opened =
      co_await open_websocket(std::move(socket), number, _record, _admission, tls);
  if (!opened) {
    co_return;
  }
  auto session = std::make_shared<Session>(number, std::move(opened->opening),
                                           std::move(opened->link), _shared);
  if (_stopping) {
    co_await session->close(boost::beast::websocket::close_code::going_away);
  }
  _sessions[number] = session;
  co_await session->run();
  _sessions.erase(number);
}

std::shared_ptr<Session> CentralSystem::session_for(const std::optional<int>& number) const {
  if (number) {
    const auto found = _sessions.find(*number);
    if (found == _sessions.end()) {
      throw std::invalid_argument("no open connection " + std::to_string(*number));
    }
    return found->second;
  }
  if (_sessions.size() != 1) {
    throw std::invalid_argument(std::to_string(_sessions.size()) +
                                " connections are open: name one with --conn");
  }
  return _sessions.begin()->second;
}

asio::awaitable<std::string> CentralSystem::command(std::vector<std::string> args) {
  if (args.empty()) {
    throw std::invalid_argument("no command");
  }
  const std::string& name = args[0];
  if (name == "ping" && args.size() == 1) {
    co_return "pong";
  }
  if (name == "port" && args.size() == 1) {
    co_return std::to_string(_port);
  }
  if (name == "connections" && args.size() == 1) {
    std::string text;
    for (const auto& [number, session] : _sessions) {
      text += std::to_string(number) + " " + session->opening().identity + " " +
              session->opening().path + "\n";
    }
    co_return text;
  }
  if (name == "call") {
    CommandOptions options = parse_options(args, true);
    if (options.rest.empty() || options.rest.size() > 2) {
      throw std::invalid_argument("call [--conn N] [--id ID] [--timeout S] ACTION [PAYLOAD]");
    }
    Json payload = Json::object();
    if (options.rest.size() == 2) {
      const std::optional<Json> parsed = toolbox::try_parse_json(options.rest[1]);
      if (!parsed) {
        throw std::invalid_argument("the payload is not JSON: " + options.rest[1]);
      }
      payload = *parsed;
    }
    const std::shared_ptr<Session> session = session_for(options.connection);
    std::string unique_id = options.unique_id.value_or(toolbox::new_uuid4());
    std::string action = options.rest[0];
    const auto patience = options.patience.value_or(kDefaultCallPatience);
    std::string answer = co_await session->call(std::move(unique_id), std::move(action),
                                                std::move(payload), patience);
    co_return answer;
  }
  if (name == "send") {
    CommandOptions options = parse_options(args, false);
    if (options.rest.size() != 1) {
      throw std::invalid_argument("send [--conn N] TEXT");
    }
    const std::shared_ptr<Session> session = session_for(options.connection);
    std::string text = options.rest[0];
    if (!is_utf8(text)) {
      throw std::invalid_argument("the text is not UTF-8, as a text message must be");
    }
    const bool sent = co_await session->send(std::move(text));
    if (!sent) {
      throw std::runtime_error("connection " + std::to_string(session->number()) +
                               " closed before the text was sent");
    }
    co_return "sent";
  }
  if (name == "refuse" && args.size() == 2) {
    std::int64_t status = -1;
    try {
      status = toolbox::parse_int(args[1]);
    } catch (const dcf::ValueError&) {
    }
    if (status != 0 && (status < 200 || status > 599 || status == 101)) {
      throw std::invalid_argument("bad HTTP status: " + args[1]);
    }
    _admission.refuse_status = static_cast<unsigned>(status);
    co_return "OK";
  }
  if (name == "drop") {
    CommandOptions options = parse_options(args, false);
    if (!options.rest.empty()) {
      throw std::invalid_argument("drop [--conn N]");
    }
    session_for(options.connection)->drop();
    co_return "dropped";
  }
  if (name == "script" && args.size() <= 2) {
    if (args.size() == 1) {
      co_return toolbox::dump_json(_shared.script.to_json());
    }
    _shared.use(Script::load(args[1]));
    co_return "OK";
  }
  if (name == "ignore" && args.size() == 2) {
    const std::string& how = args[1];
    if (how == "off") {
      end_ignoring();
      co_return "OK";
    }
    if (how == "on") {
      _ignore_until = std::chrono::steady_clock::time_point::max();
      co_return "OK";
    }
    double seconds = -1;
    try {
      seconds = toolbox::parse_float(how);
    } catch (const dcf::ValueError&) {
    }
    if (!(seconds > 0) || seconds > kLongestIgnoreSeconds) {
      throw std::invalid_argument("ignore on | off | SECONDS (more than 0, at most 86400): " + how);
    }
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::llround(seconds * 1000));
    _ignore_until = until;
    asio::co_spawn(_loop, ignore_for(until), asio::detached);
    co_return "OK";
  }
  if (name == "close-on" && (args.size() == 2 || args.size() == 3)) {
    std::int64_t count = 1;
    if (args.size() == 3) {
      count = -1;
      try {
        count = toolbox::parse_int(args[2]);
      } catch (const dcf::ValueError&) {
      }
      if (count < 0 || count > std::numeric_limits<int>::max()) {
        throw std::invalid_argument("bad count: " + args[2]);
      }
    }
    if (count == 0) {
      _shared.close_on.erase(args[1]);
    } else {
      _shared.close_on[args[1]] = static_cast<int>(count);
    }
    co_return "OK";
  }
  throw std::invalid_argument("unknown command or wrong arguments: " + name);
}

}  // namespace dcf::sim::central_system
