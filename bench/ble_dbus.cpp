// A ReadValue round trip to an exported characteristic through our D-Bus layer (client and
// object), against the same call made with bare sd-bus to an object served by a bare sd-bus
// vtable, both on one private bus.
#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <thread>

#include "bench/bare_dbus_server.hpp"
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

void BM_Paired_ReadValueRoundTrip(benchmark::State& state) {
  dcf::testing::PrivateBus bus;
  dcf::testing::ServingThread server;
  dcf::bench::BareServer bare(ANSWER);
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
      state, [&] { benchmark::DoNotOptimize(bare.read_value(raw)); },
      [&] { benchmark::DoNotOptimize(client->call(ours, options)); });
  state.counters["ratio"] = times.ratio();
  state.counters["bare_us"] = times.bare_ns_per(state.iterations()) / 1000.0;
  sd_bus_flush_close_unref(raw);
  chrc.reset();
  service.reset();
}
BENCHMARK(BM_Paired_ReadValueRoundTrip)->Iterations(3000)->Unit(benchmark::kMillisecond);

}  // namespace
