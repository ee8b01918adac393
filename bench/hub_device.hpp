// A device of our own at the IoT hub simulator, on a bare MQTT client: the floor against which a
// direct method's round trip is measured.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include "cloudiot/hub_protocol/sas_token.hpp"
#include "cloudiot/hub_protocol/topics.hpp"
#include "tests/fixtures/bare_mqtt_client.hpp"
#include "tests/fixtures/hub_simulator.hpp"

namespace dcf::bench {

// The hub simulator with the one device "bench", connected and subscribed to its method requests
// and its own topics.
struct HubDevice {
  HubDevice() : hub({{"bench", dcf::testing::TEST_KEY_A}}, ca) {
    namespace hp = dcf::cloudiot::hub_protocol;
    dcf::testing::BareMqttClient::Options o;
    o.uri = hub.uri("bench");
    o.client_id = "bench";
    o.username = hp::device_user_name("localhost", "bench");
    o.password =
        hp::make_sas_token(hp::token_resource("localhost", "bench"), dcf::testing::TEST_KEY_A,
                           static_cast<std::int64_t>(std::time(nullptr)) + 3600);
    o.ca_file = ca.ca();
    device = std::make_unique<dcf::testing::BareMqttClient>(o);
    if (device->connect() != 0 || !device->subscribe(std::string(hp::METHOD_REQUESTS), 0) ||
        !device->subscribe("$iothub/bench/#", 0)) {
      throw std::runtime_error("the bench device did not connect");
    }
  }

  // Answers every method request at once with 200 and `payload` until `stop` is set.
  void answer_methods(const std::atomic<bool>& stop, const std::string& payload = "{}") {
    namespace hp = dcf::cloudiot::hub_protocol;
    while (!stop) {
      const auto request = device->next(std::chrono::milliseconds(100));
      if (!request) {
        continue;
      }
      if (const auto topic = hp::parse_method_request_topic(request->topic)) {
        device->publish(hp::method_response_topic(200, topic->rid), payload, 0);
      }
    }
  }

  dcf::testing::TestCa ca;
  dcf::testing::HubSimulator hub;
  std::unique_ptr<dcf::testing::BareMqttClient> device;
};

}  // namespace dcf::bench
