#pragma once

#include <functional>
#include <string>
#include <vector>

#include "redis_utils/redis_interface.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse::api::testing {

using toolbox::Json;

// A stand-in for a connector's charging process on its request channel, for the requester's
// side: each decoded request goes to `answer`, with a function that publishes a message on the
// answer channel of a request. Subscribed when the constructor returns.
class ScriptedProcess {
 public:
  using Publish = std::function<void(const Json& request, const Json& message)>;
  using Answer = std::function<void(const Json& request, const Publish& publish)>;

  ScriptedProcess(int conn_id, Answer answer);
  ~ScriptedProcess();

 private:
  const std::string _prefix;
  redis_utils::RedisInterface _ri;
  const Publish _publish;
  redis_utils::ListenerThread _thread;
};

// Answers every request with this error and data.
ScriptedProcess::Answer answering(const Json& error, const Json& data);

// The request followed by "response": {"error": ..., "timestamp": ..., "data": ...}.
Json response_to(const Json& request, const Json& error, const Json& data);

// Subscribers of `channel` on the volatile server.
int subscribers(const std::string& channel);
// Whether `channel` has `n` subscribers within the patience of the tests.
bool wait_for_subscribers(const std::string& channel, int n);

}  // namespace dcf::evse::api::testing
