#include "cloudiot/hub_protocol/paho_message.hpp"

namespace dcf::cloudiot::hub_protocol {

ReceivedMessage take_message(char* topic, int topic_len, MQTTAsync_message* message) {
  // The length is given only when the topic may hold a NUL byte.
  ReceivedMessage out{
      topic_len > 0 ? std::string(topic, static_cast<std::size_t>(topic_len)) : std::string(topic),
      std::string(static_cast<const char*>(message->payload),
                  static_cast<std::size_t>(message->payloadlen))};
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic);
  return out;
}

}  // namespace dcf::cloudiot::hub_protocol
