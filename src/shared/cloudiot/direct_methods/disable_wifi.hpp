#pragma once

#include <memory>
#include <mutex>

#include "cloudiot/direct_method.hpp"
#include "platform/gpio/gpio_line.hpp"

namespace dcf::cloudiot {

// "disable_wifi": powers the Wi-Fi chip off (true) or on (false) through its power line and keeps
// the choice as NETWORK wifi_disabled. The new value is compared with the stored setting; only a
// change is stored and driven. Should driving the line fail, the previous setting is stored back,
// so the setting never claims a state the chip is not in, and the same command repeated acts.
//
// The line is requested at the first change and kept: a line given back holds no level for sure.
class DisableWifi : public DirectMethod {
 public:
  DisableWifi();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;

 private:
  // Drives the power line `pin` (Broadcom number) high or low, requesting it first when the kept
  // line is another one or none.
  void drive(int pin, bool high);

  std::mutex _line_mutex;  // guards _line
  std::unique_ptr<platform::GpioLine> _line;
};

}  // namespace dcf::cloudiot
