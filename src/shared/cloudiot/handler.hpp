#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cloudiot/direct_method.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::cloudiot {

// The process's cloud-link object. Its class-wide members, filled by the supervisor's start-up
// before the cloud thread exists and only read afterwards: the message cap and the direct-method
// table. The instance counts the messages sent.
class CloudIoTHandler : public toolbox::Singleton<CloudIoTHandler> {
 public:
  using MethodTable = std::map<std::string, std::shared_ptr<DirectMethod>>;

  // Stores the cap unchanged, without checks (nothing: no cap); it applies at once, also to an
  // instance built earlier.
  static void setup(std::optional<std::int64_t> max_messages);
  // Stores the handler under the name; a name already present is replaced.
  static void add_direct_method(const std::string& method_name,
                                std::shared_ptr<DirectMethod> method);
  static const MethodTable& methods() { return _methods; }

  // Messages whose send reported success since the instance was built; raised by exactly one
  // per such send, never lowered.
  std::int64_t messages_sent() const { return _messages_sent; }
  void count_sent() { ++_messages_sent; }
  // The cap; nothing (positive infinity) until setup.
  std::optional<std::int64_t> max_messages() const { return _max_messages; }
  // The cap as the log lines show it: the number, or "inf".
  std::string max_messages_text() const;

 private:
  friend class toolbox::Singleton<CloudIoTHandler>;
  CloudIoTHandler() = default;

  // Written on the supervisor's main thread during start-up, before the cloud thread starts.
  inline static std::optional<std::int64_t> _max_messages;
  inline static MethodTable _methods;

  // Read and raised on the cloud thread's loop only.
  std::int64_t _messages_sent = 0;
};

}  // namespace dcf::cloudiot
