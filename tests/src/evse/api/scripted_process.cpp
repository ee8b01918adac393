#include "tests/src/evse/api/scripted_process.hpp"

#include <stdexcept>

#include "tests/fixtures/files.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace dcf::evse::api::testing {

namespace {

// The request channel, once no one serves it any more: a stand-in that has just gone closed its
// connection without unsubscribing, and the server may not have seen the close yet; counting
// its subscription as the new one's would let a request go out before anyone listens.
std::string free_request_channel(int conn_id) {
  std::string channel = "evse_command_req-" + std::to_string(conn_id);
  if (!wait_for_subscribers(channel, 0)) {
    throw std::runtime_error(channel + " is still served");
  }
  return channel;
}

}  // namespace

ScriptedProcess::ScriptedProcess(int conn_id, Answer answer)
    : _prefix("evse_command_res-" + std::to_string(conn_id) + ":"),
      _ri(dcf::testing::RedisPair::get().volatile_socket()),
      _publish([this](const Json& request, const Json& message) {
        _ri.publish(_prefix + request.at("uuid").get<std::string>(), message);
      }),
      _thread(_ri.subscribe_in_thread(
          free_request_channel(conn_id),
          [this, answer = std::move(answer)](const Json& request) { answer(request, _publish); })) {
  _thread.start();
  if (!wait_for_subscribers("evse_command_req-" + std::to_string(conn_id), 1)) {
    throw std::runtime_error("the scripted process did not subscribe");
  }
}

ScriptedProcess::~ScriptedProcess() {
  _thread.stop();
  _thread.join();
}

ScriptedProcess::Answer answering(const Json& error, const Json& data) {
  return [error, data](const Json& request, const ScriptedProcess::Publish& publish) {
    publish(request, response_to(request, error, data));
  };
}

Json response_to(const Json& request, const Json& error, const Json& data) {
  Json response = request;
  response["response"] = {{"error", error}, {"timestamp", 1.5}, {"data", data}};
  return response;
}

int subscribers(const std::string& channel) {
  const std::string reply =
      dcf::testing::RedisPair::get().volatile_server().command({"PUBSUB", "NUMSUB", channel});
  // *2\r\n$<n>\r\n<channel>\r\n:<count>\r\n
  const size_t colon = reply.rfind(':');
  return std::stoi(reply.substr(colon + 1));
}

bool wait_for_subscribers(const std::string& channel, int n) {
  return dcf::testing::wait_until([&] { return subscribers(channel) == n; });
}

}  // namespace dcf::evse::api::testing
