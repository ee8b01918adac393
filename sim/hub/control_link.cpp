#include "sim/hub/control_link.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>

#include "cloudiot/hub_protocol/crypto_state.hpp"
#include "cloudiot/hub_protocol/paho_message.hpp"

namespace dcf::sim::hub {

namespace {

namespace asio = boost::asio;

// Before main, so before any client uses the crypto library.
[[maybe_unused]] const bool crypto_state_kept =
    cloudiot::hub_protocol::keep_crypto_state_to_the_end();

// What the hub reads of its device: device-to-cloud messages, twin patches, method answers.
const char* const SUBSCRIPTIONS[] = {"devices/+/messages/events/#", "$iothub/twin/PATCH/#",
                                     "$iothub/methods/res/#"};
constexpr int SUBSCRIPTION_COUNT = 3;

}  // namespace

ControlLink::ControlLink(asio::io_context& io, int port, std::string client_id, std::string user,
                         std::string password, OnMessage on_message, OnLinked on_linked)
    : _io(io),
      _user(std::move(user)),
      _password(std::move(password)),
      _on_message(std::move(on_message)),
      _on_linked(std::move(on_linked)) {
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  MQTTAsync_createOptions options = MQTTAsync_createOptions_initializer;
  options.MQTTVersion = MQTTVERSION_3_1_1;
  if (MQTTAsync_createWithOptions(&_client, uri.c_str(), client_id.c_str(),
                                  MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                  &options) != MQTTASYNC_SUCCESS) {
    throw std::runtime_error("cannot make the control client for " + uri);
  }
  MQTTAsync_setCallbacks(_client, this, &ControlLink::lost, &ControlLink::arrived, nullptr);
  MQTTAsync_setConnected(_client, this, &ControlLink::connected);
}

ControlLink::~ControlLink() {
  close();
  MQTTAsync_destroy(&_client);
}

void ControlLink::open() {
  _open = true;
  connect();
}

void ControlLink::connect() {
  MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
  options.MQTTVersion = MQTTVERSION_3_1_1;
  options.keepAliveInterval = 0;  // a held broker must not end the link
  options.cleansession = 1;
  options.username = _user.c_str();
  options.password = _password.c_str();
  options.connectTimeout = 5;
  options.automaticReconnect = 1;
  options.minRetryInterval = 1;
  options.maxRetryInterval = 1;
  options.onFailure = &ControlLink::connect_failed;
  options.context = this;
  if (MQTTAsync_connect(_client, &options) != MQTTASYNC_SUCCESS) {
    connect_failed(this, nullptr);
  }
}

void ControlLink::close() {
  if (!_open) {
    return;
  }
  _open = false;
  _linked = false;
  MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
  options.timeout = 1000;
  MQTTAsync_disconnect(_client, &options);
}

bool ControlLink::publish(std::string_view topic, std::string_view payload) {
  const std::string t(topic);
  return MQTTAsync_send(_client, t.c_str(), static_cast<int>(payload.size()), payload.data(), 0, 0,
                        nullptr) == MQTTASYNC_SUCCESS;
}

int ControlLink::arrived(void* context, char* topic, int topic_len, MQTTAsync_message* message) {
  auto* self = static_cast<ControlLink*>(context);
  auto received = cloudiot::hub_protocol::take_message(topic, topic_len, message);
  asio::post(self->_io, [self, received = std::move(received)]() mutable {
    self->_on_message(std::move(received.topic), std::move(received.payload));
  });
  return 1;
}

void ControlLink::connected(void* context, char* /*cause*/) {
  auto* self = static_cast<ControlLink*>(context);
  MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
  response.onSuccess = &ControlLink::subscribed;
  response.context = self;
  int qos[SUBSCRIPTION_COUNT] = {1, 1, 1};
  MQTTAsync_subscribeMany(self->_client, SUBSCRIPTION_COUNT,
                          const_cast<char* const*>(SUBSCRIPTIONS), qos, &response);
}

void ControlLink::subscribed(void* context, MQTTAsync_successData* /*data*/) {
  auto* self = static_cast<ControlLink*>(context);
  asio::post(self->_io, [self] {
    if (self->_open) {
      self->_linked = true;
      self->_on_linked();
    }
  });
}

void ControlLink::lost(void* context, char* /*cause*/) {
  auto* self = static_cast<ControlLink*>(context);
  asio::post(self->_io, [self] { self->_linked = false; });
}

void ControlLink::connect_failed(void* context, MQTTAsync_failureData* /*data*/) {
  auto* self = static_cast<ControlLink*>(context);
  asio::post(self->_io, [self] {
    if (!self->_open) {
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(self->_io, std::chrono::milliseconds(100));
    timer->async_wait([self, timer](const boost::system::error_code& ec) {
      if (!ec && self->_open) {
        self->connect();
      }
    });
  });
}

}  // namespace dcf::sim::hub
