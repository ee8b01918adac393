#include "sim/hub/device_hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <utility>

#include "cloudiot/hub_protocol/topics.hpp"

namespace dcf::sim::hub {

namespace {

namespace asio = boost::asio;
namespace hp = cloudiot::hub_protocol;

constexpr const char* CONTROL_TOPIC = "$CONTROL/hubsim/v1";

}  // namespace

DeviceHub::DeviceHub(asio::io_context& io, BrokerSetup setup, Recorder record)
    : _io(io), _broker(std::move(setup)), _record(std::move(record)) {}

void DeviceHub::start() {
  _broker.start();
  if (!_link) {
    const BrokerSetup& s = _broker.setup();
    _link = std::make_unique<ControlLink>(
        _io, _broker.control_port(), "hubsim-" + s.device_id, s.control_user, s.control_password,
        [this](std::string topic, std::string payload) { on_message(topic, payload); },
        [this] { on_linked(); });
    _link->open();
  }
}

void DeviceHub::stop() {
  _broker.stop();
  if (_link) {
    _link->mark_lost();
  }
}

void DeviceHub::restart() {
  stop();
  _broker.start();
}

void DeviceHub::on_linked() {
  // A broker that was started again has forgotten the switches it was given.
  if (_refuse) {
    send_control("refuse on");
  }
}

void DeviceHub::send_control(const std::string& command) {
  if (_link) {
    _link->publish(CONTROL_TOPIC, command);
  }
}

void DeviceHub::refuse_connections(bool on) {
  _refuse = on;
  send_control(on ? "refuse on" : "refuse off");
}

void DeviceHub::drop_connection() {
  send_control("drop");
}

void DeviceHub::on_message(const std::string& topic, const std::string& payload) {
  if (topic.rfind(hp::events_topic_prefix(id()), 0) == 0) {
    _record(id(), topic, payload);
    return;
  }
  if (const auto rid = hp::parse_twin_patch_topic(topic)) {
    patch_twin(*rid, payload);
    return;
  }
  if (const auto answer = hp::parse_method_response_topic(topic)) {
    const auto pending = _calls.find(answer->rid);
    if (pending == _calls.end()) {
      std::fprintf(stderr, "dcf_hub_sim: %s: answer to no request: %s\n", id().c_str(),
                   topic.c_str());
      return;
    }
    pending->second->answer = MethodAnswer{answer->status, payload};
    pending->second->timer.cancel();
    return;
  }
  std::fprintf(stderr, "dcf_hub_sim: %s: unexpected topic dropped: %s\n", id().c_str(),
               topic.c_str());
}

void DeviceHub::patch_twin(const std::string& rid, const std::string& body) {
  if (_twin_faults.silent_count > 0) {
    --_twin_faults.silent_count;
    return;
  }
  if (_twin_faults.refuse_count > 0) {
    --_twin_faults.refuse_count;
    _link->publish(hp::twin_response_topic(_twin_faults.refuse_status, rid), "");
    return;
  }
  const auto patch = toolbox::Json::parse(body, nullptr, false);
  if (patch.is_discarded() || !patch.is_object()) {
    _link->publish(hp::twin_response_topic(400, rid), "");
    return;
  }
  _reported.merge_patch(patch);
  ++_version;
  _link->publish(hp::twin_response_topic(204, rid, _version), "");
}

asio::awaitable<std::optional<MethodAnswer>> DeviceHub::call(std::string name, std::string payload,
                                                             std::chrono::milliseconds timeout) {
  if (!_link || !_link->linked()) {
    co_return std::nullopt;
  }
  const std::string rid = std::to_string(_next_rid++);
  auto pending = std::make_shared<PendingCall>(_io);
  _calls[rid] = pending;
  if (!_link->publish(hp::method_request_topic(name, rid), payload)) {
    _calls.erase(rid);
    co_return std::nullopt;
  }
  pending->timer.expires_after(timeout);
  co_await pending->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  _calls.erase(rid);
  co_return pending->answer;
}

}  // namespace dcf::sim::hub
