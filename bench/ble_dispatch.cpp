// "getrfid" with 200 registered cards through the dispatcher against listing the registry alone.
//
// One "current_charge_state" request through the dispatcher (connector lookup, handler, live
// record, meter, JSON reply, log lines) against the bare reads it makes on the same servers:
// connector 0's stored device id, the live record, and the meter's six fields.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench/paired.hpp"
#include "config/handler.hpp"
#include "rfid/handler.hpp"
#include "src/evse/meter/software_meter.hpp"
#include "tests/src/bluetooth/ble_world.hpp"

namespace {

using dcf::morlan::bluetooth::testing::BleWorld;

void BM_Paired_CurrentChargeStateDispatch(benchmark::State& state) {
  BleWorld& ble = BleWorld::get();
  ble.reset();
  auto& wrapper =
      dcf::config::ConfigHandler::instance().get_config_wrapper(dcf::config::PtyType::STATIC);
  const std::string device_key = wrapper._get_pty_fullname("IOT0", "device_id");
  const std::string live_key = BleWorld::live_record_key(0);
  const std::string meter_key = dcf::evse::SoftwareMeter(0).hash_key();
  const auto& ri = ble.world.volatile_ri;

  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state,
      [&] {
        benchmark::DoNotOptimize(ri.get(device_key, {.conversion = false}));
        benchmark::DoNotOptimize(ri.hgetall(live_key, {.conversion = false}));
        for (const char* field :
             {"voltage", "amperage", "voltage", "voltage", "voltage", "amperage"}) {
          benchmark::DoNotOptimize(ri.hget(meter_key, field, {.conversion = false}));
        }
      },
      [&] {
        benchmark::DoNotOptimize(
            ble.dispatcher.handle_command_request("current_charge_state", "DC0001", ""));
      });
  state.counters["ratio"] = times.ratio();
  state.counters["bare_us"] = times.bare_ns_per(state.iterations()) / 1000.0;
}
BENCHMARK(BM_Paired_CurrentChargeStateDispatch)->Iterations(2000)->Unit(benchmark::kMillisecond);

void BM_Paired_GetRfidDispatch(benchmark::State& state) {
  BleWorld& ble = BleWorld::get();
  ble.reset();
  dcf::rfid::RfidHandler& cards = dcf::rfid::RfidHandler::instance();
  for (int i = 0; i < 200; ++i) {
    cards.register_rfid_tag_locally(fmt::format("Card {}", i), fmt::format("04{:06x}", i));
  }
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state, [&] { benchmark::DoNotOptimize(cards.get_registered_tags()); },
      [&] {
        benchmark::DoNotOptimize(ble.dispatcher.handle_command_request("getrfid", "DC0001", ""));
      });
  state.counters["ratio"] = times.ratio();
  state.counters["bare_us"] = times.bare_ns_per(state.iterations()) / 1000.0;
}
BENCHMARK(BM_Paired_GetRfidDispatch)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
