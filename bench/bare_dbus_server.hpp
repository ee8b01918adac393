#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace dcf::bench {

// A characteristic served with bare sd-bus on a thread of its own, on the system bus (a private
// one in the benchmarks): "ReadValue" (a{sv} -> ay) at /bare/char0 answers a fixed value. The
// floor our D-Bus layer is measured against.
class BareServer {
 public:
  explicit BareServer(std::vector<std::uint8_t> answer) : _answer(std::move(answer)) {
    sd_bus_open_system(&_bus);
    sd_bus_add_object_vtable(_bus, nullptr, "/bare/char0", "org.bluez.GattCharacteristic1", VTABLE,
                             this);
    const char* name = nullptr;
    sd_bus_get_unique_name(_bus, &name);
    _name = name;
    _thread = std::thread([this] {
      while (!_stop.load()) {
        if (sd_bus_process(_bus, nullptr) > 0) {
          continue;
        }
        sd_bus_wait(_bus, 100000);
      }
    });
  }
  ~BareServer() {
    _stop = true;
    _thread.join();
    sd_bus_flush_close_unref(_bus);
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;

  const std::string& name() const { return _name; }

  // One ReadValue round trip from the client connection `client`; the answer's size.
  std::size_t read_value(sd_bus* client) const {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    sd_bus_call_method(client, _name.c_str(), "/bare/char0", "org.bluez.GattCharacteristic1",
                       "ReadValue", &error, &reply, "a{sv}", 1, "offset", "q", 0);
    const void* data = nullptr;
    std::size_t size = 0;
    sd_bus_message_read_array(reply, 'y', &data, &size);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return size;
  }

 private:
  static int on_read_value(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const auto& answer = static_cast<BareServer*>(userdata)->_answer;
    sd_bus_message_skip(m, "a{sv}");
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_append_array(reply, 'y', answer.data(), answer.size());
    const int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
  }
  static constexpr sd_bus_vtable VTABLE[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("ReadValue", "a{sv}", "ay", on_read_value, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  std::vector<std::uint8_t> _answer;
  sd_bus* _bus = nullptr;
  std::string _name;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

}  // namespace dcf::bench
