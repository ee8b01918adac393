// A ReadValue round trip to an exported characteristic through our D-Bus layer (client and
// object), against the same call made with bare sd-bus to an object served by a bare sd-bus
// vtable, both on one private bus.
#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <thread>

#include "bench/paired.hpp"
#include "bluetooth/gatt_server.hpp"
#include "tests/fixtures/private_bus.hpp"
#include "tests/fixtures/serving_thread.hpp"

namespace {

namespace dbus = dcf::bluetooth::dbus;

const dbus::Bytes ANSWER(120, 'x');

class AnsweringCharacteristic : public dcf::bluetooth::Characteristic {
 public:
  using Characteristic::Characteristic;
  dbus::Bytes ReadValue(const dbus::PropertyMap&) override { return ANSWER; }
};

int bare_read_value(sd_bus_message* m, void*, sd_bus_error*) {
  sd_bus_message_skip(m, "a{sv}");
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(m, &reply);
  sd_bus_message_append_array(reply, 'y', ANSWER.data(), ANSWER.size());
  const int r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

const sd_bus_vtable BARE_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ReadValue", "a{sv}", "ay", bare_read_value, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// A bare sd-bus object served on a thread of its own.
class BareServer {
 public:
  BareServer() {
    sd_bus_open_system(&_bus);
    sd_bus_add_object_vtable(_bus, nullptr, "/bare/char0", "org.bluez.GattCharacteristic1",
                             BARE_VTABLE, nullptr);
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
  const std::string& name() const { return _name; }

 private:
  sd_bus* _bus = nullptr;
  std::string _name;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

void BM_Paired_ReadValueRoundTrip(benchmark::State& state) {
  dcf::testing::PrivateBus bus;
  dcf::testing::ServingThread server;
  BareServer bare;
  auto service = server.make<dcf::bluetooth::Service>(0u, "5000", true);
  auto chrc =
      server.make<AnsweringCharacteristic>(0u, "5001", std::vector<std::string>{"read"}, *service);
  auto client = dbus::Connection::open_system();
  sd_bus* raw = nullptr;
  sd_bus_open_system(&raw);
  const dbus::Address ours{server.name(), chrc->path, "org.bluez.GattCharacteristic1", "ReadValue"};
  const dbus::Values options = {
      dbus::to_value(dbus::PropertyMap{{"offset", dbus::Value::uint16(0)}})};

  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state,
      [&] {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        sd_bus_call_method(raw, bare.name().c_str(), "/bare/char0", "org.bluez.GattCharacteristic1",
                           "ReadValue", &error, &reply, "a{sv}", 1, "offset", "q", 0);
        const void* data = nullptr;
        std::size_t size = 0;
        sd_bus_message_read_array(reply, 'y', &data, &size);
        benchmark::DoNotOptimize(size);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
      },
      [&] { benchmark::DoNotOptimize(client->call(ours, options)); });
  state.counters["ratio"] = times.ratio();
  state.counters["bare_us"] = times.bare_ns_per(state.iterations()) / 1000.0;
  sd_bus_flush_close_unref(raw);
  chrc.reset();
  service.reset();
}
BENCHMARK(BM_Paired_ReadValueRoundTrip)->Iterations(3000)->Unit(benchmark::kMillisecond);

}  // namespace
