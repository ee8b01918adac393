#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "log/logger.hpp"
#include "toolbox/json.hpp"

namespace dcf::bluetooth {

// What the app has written over the UART service: each request text (with the value 9) and each
// setting's name with its latest value (a text). Names are compared exactly and keep the place
// where they were first stored; past MAX_NAMES the name stored first is dropped.
//
// Written on the Bluetooth thread; get_mock_data may be called from any thread.
class ESP32Mock {
 public:
  static constexpr std::size_t MAX_NAMES = 256;

  ESP32Mock();
  ESP32Mock(const ESP32Mock&) = delete;
  ESP32Mock& operator=(const ESP32Mock&) = delete;

  // A copy of the whole map (an object of texts and integers), taken under the cache's lock.
  toolbox::Json get_mock_data() const;
  bool is_property_set(std::string_view pty) const;
  // The value stored under `pty`; none when there is none.
  std::optional<toolbox::Json> get_value(std::string_view pty) const;
  // Stores `value` (a text or an integer) under `pty`, replacing an earlier value in its place.
  void set_property(std::string_view pty, const toolbox::Json& value);

 private:
  dcf::log::Logger& _log;
  mutable std::mutex _mutex;  // guards _esp32_mock
  toolbox::Json _esp32_mock;
};

}  // namespace dcf::bluetooth
