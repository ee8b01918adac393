#include "sim/hub/hub.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

#include "cloudiot/hub_protocol/sas_token.hpp"
#include "cloudiot/hub_protocol/topics.hpp"
#include "sim/hub/message_record.hpp"

namespace dcf::sim::hub {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Below the test fixture's own 30 s, so that a slow start is told as what it is.
constexpr auto LINK_PATIENCE = 25s;
constexpr int DEFAULT_WAIT_S = 10;
// The hub's own default for a direct method's answer, and its largest.
constexpr int DEFAULT_CALL_TIMEOUT_S = 30;
constexpr int MAX_CALL_TIMEOUT_S = 300;

Answer refused(std::string reason) {
  return {false, std::move(reason)};
}

std::optional<int> number(const std::string& text, int low, int high) {
  int value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value < low ||
      value > high) {
    return std::nullopt;
  }
  return value;
}

std::string lines(const std::vector<toolbox::Json>& records) {
  std::string out;
  for (const auto& r : records) {
    out += toolbox::dump_json(r);
    out += '\n';
  }
  return out;
}

// A fresh secret for the simulator's own client: 24 random bytes in base64.
std::string random_password() {
  std::random_device source;
  std::string bytes(24, '\0');
  for (auto& b : bytes) {
    b = static_cast<char>(source() & 0xff);
  }
  return cloudiot::hub_protocol::base64_encode(bytes);
}

}  // namespace

Hub::Hub(asio::io_context& io, HubSetup setup) : _io(io), _setup(std::move(setup)) {
  ::mkdir(_setup.folder.c_str(), 0700);
  const std::string password = random_password();
  int index = 0;
  for (const auto& [id, key] : _setup.devices) {
    BrokerSetup b;
    b.device_id = id;
    b.device_key = key;
    b.folder = _setup.folder + "/broker-" + std::to_string(index++);
    b.hub_host = _setup.hub_host;
    b.cert_file = _setup.cert_file;
    b.key_file = _setup.key_file;
    b.plugin_file = _setup.plugin_file;
    b.broker_program = _setup.broker_program;
    b.control_user = "hubsim";
    b.control_password = password;
    _devices.push_back(std::make_unique<DeviceHub>(
        _io, std::move(b),
        [this](const std::string& device, const std::string& topic, const std::string& body) {
          record(device, topic, body);
        }));
  }
}

Hub::~Hub() {
  stop();
}

asio::awaitable<void> Hub::start() {
  for (auto& d : _devices) {
    d->start();
  }
  for (auto& d : _devices) {
    if (!co_await linked(*d)) {
      throw std::runtime_error("no link to the broker of device " + d->id() +
                               (d->broker().running() ? " (it runs; see " : " (it ended; see ") +
                               d->broker().setup().folder + "/broker.log)");
    }
  }
  write_endpoints();
}

asio::awaitable<bool> Hub::linked(DeviceHub& d) {
  asio::steady_timer timer(_io);
  const auto deadline = std::chrono::steady_clock::now() + LINK_PATIENCE;
  while (!d.linked()) {
    if (std::chrono::steady_clock::now() > deadline) {
      co_return false;
    }
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

void Hub::stop() {
  for (auto& w : _waiters) {
    w->timer.cancel();
  }
  for (auto& d : _devices) {
    d->stop();
  }
}

void Hub::reaped(pid_t pid) {
  for (auto& d : _devices) {
    d->broker().reaped(pid);
  }
}

void Hub::write_endpoints() const {
  toolbox::Json endpoints = toolbox::Json::object();
  for (const auto& d : _devices) {
    toolbox::Json e = toolbox::Json::object();
    e["host"] = _setup.hub_host;
    e["port"] = d->broker().device_port();
    e["ca_file"] = _setup.ca_file;
    endpoints[d->id()] = std::move(e);
  }
  const std::string path = _setup.folder + "/endpoints.json";
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << toolbox::dump_json(endpoints) << '\n';
    if (!out) {
      throw std::runtime_error("cannot write " + temporary);
    }
  }
  ::chmod(temporary.c_str(), 0644);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
}

DeviceHub* Hub::device(const std::string& id) {
  for (auto& d : _devices) {
    if (d->id() == id) {
      return d.get();
    }
  }
  return nullptr;
}

void Hub::record(const std::string& device, const std::string& topic, const std::string& body) {
  _messages.push_back(message_record(device, topic, body));
  for (auto& w : _waiters) {
    if (w->done()) {
      w->timer.cancel();
    }
  }
}

std::vector<toolbox::Json> Hub::messages_of(const std::string& device) const {
  std::vector<toolbox::Json> out;
  for (const auto& m : _messages) {
    if (device.empty() || m["device"] == device) {
      out.push_back(m);
    }
  }
  return out;
}

std::vector<toolbox::Json> Hub::connects_of(const std::string& device) const {
  std::vector<toolbox::Json> out;
  for (const auto& d : _devices) {
    if (!device.empty() && d->id() != device) {
      continue;
    }
    std::ifstream in(d->broker().connect_record());
    for (std::string line; std::getline(in, line);) {
      auto parsed = toolbox::try_parse_json(line);
      if (!parsed || !parsed->is_object()) {
        continue;
      }
      toolbox::Json r = toolbox::Json::object();
      r["device"] = d->id();
      for (auto& [name, value] : parsed->items()) {
        r[name] = value;
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

asio::awaitable<Answer> Hub::execute(std::vector<std::string> words) {
  if (words.empty()) {
    co_return refused("no command");
  }
  const std::string& verb = words[0];
  const std::size_t n = words.size();
  if (verb == "ping" && n == 1) {
    co_return Answer{true, "pong\n"};
  }
  if (verb == "devices" && n == 1) {
    std::vector<toolbox::Json> out;
    for (const auto& d : _devices) {
      toolbox::Json r = toolbox::Json::object();
      r["device"] = d->id();
      r["port"] = d->broker().device_port();
      r["broker"] = !d->broker().running() ? "stopped" : d->broker().held() ? "held" : "running";
      r["linked"] = d->linked();
      out.push_back(std::move(r));
    }
    co_return Answer{true, lines(out)};
  }
  if ((verb == "messages" || verb == "connects") && n <= 2) {
    const std::string which = n == 2 ? words[1] : "";
    if (!which.empty() && device(which) == nullptr) {
      co_return refused("unknown device " + which);
    }
    co_return Answer{true, lines(verb == "messages" ? messages_of(which) : connects_of(which))};
  }
  if (verb == "clear" && n == 1) {
    _messages.clear();
    for (auto& d : _devices) {
      ::truncate(d->broker().connect_record().c_str(), 0);
    }
    co_return Answer{true, ""};
  }
  if (verb == "wait-messages" && n >= 2 && n <= 4) {
    co_return co_await wait_messages(words);
  }
  if (verb == "call" && (n == 4 || n == 5)) {
    co_return co_await call(words);
  }
  if (n < 2) {
    co_return refused("unknown command " + verb);
  }
  DeviceHub* d = device(words[1]);
  if (d == nullptr) {
    co_return refused("unknown device " + words[1]);
  }
  if (verb == "twin" && n == 2) {
    toolbox::Json r = toolbox::Json::object();
    r["device"] = d->id();
    r["version"] = d->version();
    r["reported"] = d->reported();
    co_return Answer{true, lines({r})};
  }
  if (verb == "fault" && n >= 3) {
    co_return fault(*d, words);
  }
  if (verb == "send" && n == 4) {
    // A message of the hub's own making, well-formed or not, to the device.
    if (words[2].rfind("$iothub/", 0) != 0) {
      co_return refused("send takes a topic under $iothub/");
    }
    if (!d->send(words[2], words[3])) {
      co_return refused("no link to the broker of device " + d->id());
    }
    co_return Answer{true, ""};
  }
  if (verb == "broker" && n == 3) {
    try {
      if (words[2] == "stop") {
        d->stop();
      } else if (words[2] == "start") {
        d->broker().start();
      } else if (words[2] == "restart") {
        d->restart();
      } else {
        co_return refused("broker takes stop, start or restart");
      }
    } catch (const std::exception& e) {
      co_return refused(e.what());
    }
    // A started broker is answered once the hub's side serves it again.
    if (words[2] != "stop" && !co_await linked(*d)) {
      co_return refused("no link to the broker of device " + d->id());
    }
    co_return Answer{true, ""};
  }
  co_return refused("unknown command " + verb + " or wrong arguments");
}

Answer Hub::fault(DeviceHub& d, const std::vector<std::string>& words) {
  const std::string& kind = words[2];
  const std::size_t n = words.size();
  if (kind == "twin-refuse" && n == 5) {
    const auto count = number(words[3], 0, 1000000);
    const auto status = number(words[4], 100, 599);
    if (!count || !status) {
      return refused("twin-refuse takes a count and a status of 100 to 599");
    }
    d.twin_faults().refuse_count = *count;
    d.twin_faults().refuse_status = *status;
    return {true, ""};
  }
  if (kind == "twin-silent" && n == 4) {
    const auto count = number(words[3], 0, 1000000);
    if (!count) {
      return refused("twin-silent takes a count");
    }
    d.twin_faults().silent_count = *count;
    return {true, ""};
  }
  if ((kind == "hold" || kind == "refuse") && n == 4 && (words[3] == "on" || words[3] == "off")) {
    const bool on = words[3] == "on";
    if (kind == "hold") {
      d.broker().hold(on);
    } else {
      d.refuse_connections(on);
    }
    return {true, ""};
  }
  if (kind == "drop" && n == 3) {
    d.drop_connection();
    return {true, ""};
  }
  if (kind == "clear" && n == 3) {
    d.twin_faults() = TwinFaults{};
    d.broker().hold(false);
    d.refuse_connections(false);
    return {true, ""};
  }
  return refused("unknown fault " + kind + " or wrong arguments");
}

asio::awaitable<Answer> Hub::wait_messages(const std::vector<std::string>& words) {
  const auto count = number(words[1], 0, 1000000);
  const std::string which = words.size() >= 3 && words[2] != "*" ? words[2] : "";
  const auto patience = words.size() == 4 ? number(words[3], 0, 3600) : DEFAULT_WAIT_S;
  if (!count || !patience) {
    co_return refused("wait-messages takes a count, a device and a patience in seconds");
  }
  if (!which.empty() && device(which) == nullptr) {
    co_return refused("unknown device " + which);
  }
  const auto held = [&] { return messages_of(which).size() >= static_cast<std::size_t>(*count); };
  if (!held()) {
    auto waiter = std::make_shared<Waiter>(_io);
    waiter->done = held;
    waiter->timer.expires_after(std::chrono::seconds(*patience));
    _waiters.push_back(waiter);
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    _waiters.remove(waiter);
  }
  const auto got = messages_of(which);
  if (got.size() < static_cast<std::size_t>(*count)) {
    co_return refused("only " + std::to_string(got.size()) + " of " + std::to_string(*count) +
                      " messages within " + std::to_string(*patience) + " s");
  }
  co_return Answer{true, lines(got)};
}

asio::awaitable<Answer> Hub::call(const std::vector<std::string>& words) {
  DeviceHub* d = device(words[1]);
  if (d == nullptr) {
    co_return refused("unknown device " + words[1]);
  }
  const std::string& name = words[2];
  if (!cloudiot::hub_protocol::valid_topic_level(name)) {
    co_return refused("invalid method name");
  }
  // Any JSON text, as the hub takes it: numbers of any size, nesting of any depth (the station's
  // reader has bounds of its own, which it must answer for).
  if (!toolbox::Json::accept(words[3])) {
    co_return refused("the payload is not JSON");
  }
  const auto timeout =
      words.size() == 5 ? number(words[4], 1, MAX_CALL_TIMEOUT_S) : DEFAULT_CALL_TIMEOUT_S;
  if (!timeout) {
    co_return refused("the time-out is 1 to 300 seconds");
  }
  if (!d->linked()) {
    co_return refused("no link to the broker of device " + d->id());
  }
  const auto answer = co_await d->call(name, words[3], std::chrono::seconds(*timeout));
  if (!answer) {
    co_return refused("timed out: device " + d->id() + " did not answer within " +
                      std::to_string(*timeout) + " s");
  }
  toolbox::Json r = toolbox::Json::object();
  r["status"] = answer->status;
  auto payload = toolbox::try_parse_json(answer->payload);
  r["payload"] = payload ? *payload : toolbox::Json(answer->payload);
  co_return Answer{true, lines({r})};
}

}  // namespace dcf::sim::hub
