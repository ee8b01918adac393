// A request answered "{}" on the UART service: written to TX and read back, (1) by the fake
// BlueZ's phone (control command, BlueZ's two calls, the dispatcher on the Redis pair) and
// (2) as BlueZ's two calls alone, each against bare sd-bus round trips on the same private bus.
#include <benchmark/benchmark.h>

#include "bench/bare_dbus_server.hpp"
#include "bench/paired.hpp"
#include "tests/fixtures/fake_bluez.hpp"
#include "tests/fixtures/private_bus.hpp"
#include "tests/fixtures/serving_thread.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/src/bluetooth/ble_world.hpp"
#include "tests/src/bluetooth/uart_objects.hpp"

namespace {

namespace dbus = dcf::bluetooth::dbus;
using dcf::morlan::bluetooth::testing::BleWorld;
using dcf::morlan::bluetooth::testing::UartObjects;

const std::string REQUEST = "nosuchrequest#DC0001";

// The station's UART objects registered with the fake BlueZ, and a paired phone.
struct Road {
  Road() {
    BleWorld::get().reset();
    objects = serving.make<UartObjects>(std::string("DC0001_DC0002"), BleWorld::get().dispatcher,
                                        record_dir.path() / "phones.json");
    dcf::morlan::bluetooth::testing::register_with_bluez(serving, *objects);
    fake.phone("phone", {"pair"});
  }
  ~Road() { objects.reset(); }

  dcf::testing::TempDir record_dir{"dcf-bench-phones"};
  dcf::testing::PrivateBus bus;
  dcf::testing::FakeBluez fake;
  dcf::testing::ServingThread serving;
  std::shared_ptr<UartObjects> objects;
  dcf::bench::BareServer bare{std::vector<std::uint8_t>{'{', '}'}};
};

void BM_Paired_PhoneRequestThroughBluez(benchmark::State& state) {
  Road road;
  sd_bus* raw = nullptr;
  sd_bus_open_system(&raw);
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state, [&] { benchmark::DoNotOptimize(road.bare.read_value(raw)); },
      [&] {
        road.fake.phone("phone", {"write", "5001", REQUEST});
        if (road.fake.phone("phone", {"read", "5001"}) != "{}") {
          state.SkipWithError("unexpected answer");
        }
      });
  state.counters["ratio"] = times.ratio();
  state.counters["bare_us"] = times.bare_ns_per(state.iterations()) / 1000.0;
  sd_bus_flush_close_unref(raw);
}
BENCHMARK(BM_Paired_PhoneRequestThroughBluez)->Iterations(500)->Unit(benchmark::kMillisecond);

void BM_Paired_TxWriteAndReadCalls(benchmark::State& state) {
  Road road;
  sd_bus* raw = nullptr;
  sd_bus_open_system(&raw);
  auto client = dbus::Connection::open_system();
  const std::string tx = road.objects->tx().get_path();
  const dbus::Address write{road.serving.name(), tx, "org.bluez.GattCharacteristic1", "WriteValue"};
  const dbus::Address read{road.serving.name(), tx, "org.bluez.GattCharacteristic1", "ReadValue"};
  // BlueZ names the calling device in every call's options: the road's phone, the fake's first.
  const dbus::Values options = {dbus::to_value(dbus::PropertyMap{
      {"offset", dbus::Value::uint16(0)},
      {"device", dbus::Value::object_path("/org/bluez/hci0/dev_02_00_00_00_00_01")}})};
  const dbus::Values request = {dbus::Value::bytes(dbus::Bytes(REQUEST.begin(), REQUEST.end())),
                                options[0]};
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state,
      [&] {
        benchmark::DoNotOptimize(road.bare.read_value(raw));
        benchmark::DoNotOptimize(road.bare.read_value(raw));
      },
      [&] {
        client->call(write, request);
        benchmark::DoNotOptimize(client->call(read, options));
      });
  state.counters["ratio"] = times.ratio();
  state.counters["bare_us"] = times.bare_ns_per(state.iterations()) / 1000.0;
  sd_bus_flush_close_unref(raw);
}
BENCHMARK(BM_Paired_TxWriteAndReadCalls)->Iterations(1000)->Unit(benchmark::kMillisecond);

}  // namespace
