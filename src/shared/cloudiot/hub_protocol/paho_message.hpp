#pragma once

#include <MQTTAsync.h>

#include <string>

namespace dcf::cloudiot::hub_protocol {

// A message as the MQTT library hands it to its arrival callback.
struct ReceivedMessage {
  std::string topic;
  std::string payload;
};

// Copies the topic and the payload and frees both as the library asks.
ReceivedMessage take_message(char* topic, int topic_len, MQTTAsync_message* message);

}  // namespace dcf::cloudiot::hub_protocol
