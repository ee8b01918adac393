// One connector's reported map (two timers, two cards, every reported property through its
// schema) against reading the same keys in one pipelined round trip per server.
#include <benchmark/benchmark.h>

#include "bench/floor.hpp"
#include "rfid/handler.hpp"
#include "tests/external_pty/world.hpp"
#include "timer/timer_handler.hpp"

namespace {

using dcf::config::ConfigHandler;
using dcf::config::PtyType;
using dcf::config::testing::World;

// The static's initialiser fills the store once, on the first call, so both benchmarks read the
// same timers and cards even when a filter runs just one of them. Both call this ahead of their
// timed loops, so the set-up isn't measured.
World& world() {
  static World* made = [] {
    World& w = World::get();
    w.reset();
    auto* timers = dcf::timer::TimerHandler::instance().get_connector_timer(0);
    timers->set_timer(0, {{dcf::timer::DaysOfWeek::MONDAY}, {8, 0, 0}, {9, 0, 0}});
    timers->set_timer(1, {{}, {0, 0, 0}, {1, 0, 0}});
    for (const char* id : {"a1b2c3d4", "a1b2c3d5"}) {
      dcf::rfid::RfidTag tag(id, "Card");
      dcf::rfid::RfidHandler::instance().register_tag(tag);
    }
    return &w;
  }();
  return *made;
}

void BM_ReportedMap(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.epi.get_reported_properties(0));
  }
}
BENCHMARK(BM_ReportedMap)->Unit(benchmark::kMicrosecond);

// The stored keys of the reported properties of connector 0 on each server.
struct Keys {
  std::vector<std::string> persistent;
  std::vector<std::string> volatile_;
};

// Settles the key names before timing starts. A section "BASIC" is tried as "BASIC0" first; if the
// server holds no such key, the name without the connector number is taken, and that one isn't
// checked for existence.
Keys reported_keys(World& w) {
  Keys keys;
  ConfigHandler& ch = ConfigHandler::instance();
  const std::array<PtyType, 2> types = {PtyType::CFG, PtyType::DYNAMIC};
  const auto& dict = ch._calculate_property_dict(types);
  for (const std::string& pty : ch.reported_pty_list()) {
    const auto* info = dict.find(pty);
    auto& wrapper = ch.get_config_wrapper(info->pty_type);
    // The choice of server here must match the choice of list below, or a key would be looked up
    // on one server and later read from the other.
    const auto& ri = info->pty_type == PtyType::CFG ? w.persistent_ri : w.volatile_ri;
    std::string key = wrapper._get_pty_fullname(info->section + "0", pty);
    if (ri.exists({key}) == 0) {
      key = wrapper._get_pty_fullname(info->section, pty);
    }
    (info->pty_type == PtyType::CFG ? keys.persistent : keys.volatile_).push_back(key);
  }
  return keys;
}

void BM_PipelinedRead(benchmark::State& state) {
  World& w = world();
  const Keys keys = reported_keys(w);
  // The names are listed ahead of the loop because a pipeline's answers arrive only after every
  // command is queued. The loop sends the same KEYS again just to pay for the listing.
  const auto timers = w.persistent_ri.keys("timers:conn.0.timer.*");
  const auto cards = w.persistent_ri.keys("registered_rfid:*");
  for (auto _ : state) {
    auto persistent = w.persistent_ri.pipeline(false);
    persistent.command({"KEYS", "timers:conn.0.timer.*"});
    for (const auto& key : timers) {
      persistent.hgetall(key);
    }
    for (const auto& key : keys.persistent) {
      persistent.get(key);
    }
    persistent.command({"KEYS", "registered_rfid:*"});
    for (const auto& key : cards) {
      persistent.hgetall(key);
    }
    benchmark::DoNotOptimize(persistent.execute());
    // Without volatile keys the second round trip is left out, so the floor is then a single
    // exchange.
    if (!keys.volatile_.empty()) {
      auto volatile_ = w.volatile_ri.pipeline(false);
      for (const auto& key : keys.volatile_) {
        volatile_.get(key);
      }
      benchmark::DoNotOptimize(volatile_.execute());
    }
  }
  // Counts the keys read by GET and HGETALL in one iteration; the two KEYS commands are not
  // included.
  state.counters["keys"] = static_cast<double>(keys.persistent.size() + keys.volatile_.size() +
                                               timers.size() + cards.size());
}
BENCHMARK(BM_PipelinedRead)->Unit(benchmark::kMicrosecond);

DCF_BENCH_FLOOR(BM_ReportedMap, BM_PipelinedRead);

}  // namespace
