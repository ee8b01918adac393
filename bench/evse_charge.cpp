// The charging side's hot paths against the least work that could do the same: the bytes of the
// same commands written on a socket of the volatile server and their answers' bytes read back
// (bench/raw_redis.hpp): a meter sample (one HSET and one PUBLISH); one measurement during a charge
// (the record's HSET of "energy" plus the meter's HSET and PUBLISH); a control-pilot reading (one
// HSET); and the derated power, read from memory, against the two locked reads it needs (the
// user's limit under a process-shared lock, the derated maximum under a thread lock). Each pair
// runs alternately in one loop, so that load on the machine weighs on both alike; the counter ratio
// is the record's time over the bare time.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include "bench/paired.hpp"
#include "bench/raw_redis.hpp"

#include <chrono>
#include <mutex>

#include "src/evse/charge/charge.hpp"
#include "src/evse/meter/get_meter.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/evse/charging_store.hpp"

namespace {

using dcf::evse::Charge;
using dcf::testing::RedisPair;

using dcf::bench::RawRedis;

RawRedis& bare() {
  static RawRedis raw(RedisPair::get().volatile_socket());
  return raw;
}

template <class Bare, class Ours>
void paired(benchmark::State& state, Bare bare_op, Ours our_op) {
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(state, bare_op, our_op);
  state.counters["ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
}

// One meter sample: the meter's HSET and PUBLISH.
class BareSample {
 public:
  BareSample()
      : _write(bare().command(
            {"HSET", "meter-0", "amperage", "100.0", "voltage", "400.0", "power", "40000.0"})),
        _publish(bare().command({"PUBLISH", "meter-0:update",
                                 R"({"amperage": 100.0, "voltage": 400.0, "power": 40000.0})"})) {}
  void operator()() const {
    bare().exchange(_write);
    bare().exchange(_publish);
  }

 private:
  RawRedis::Command _write;
  RawRedis::Command _publish;
};

void BM_Paired_MeterUpdateMeasures(benchmark::State& state) {
  dcf::evse::testing::fresh_charging_store();
  auto meter = dcf::evse::get_meter(0);
  const BareSample bare_sample;
  paired(state, bare_sample, [&] { meter->update_measures(100.0, 400.0); });
}

// A robust mutex that processes share, as the settings' mirrors hold theirs.
struct SharedLock {
  SharedLock() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~SharedLock() { pthread_mutex_destroy(&mutex); }
  pthread_mutex_t mutex;
};

void BM_Paired_DeratedPower(benchmark::State& state) {
  dcf::evse::testing::fresh_charging_store();
  Charge charge(0);
  SharedLock setting_lock;
  std::mutex derating_lock;
  double user_limit = 20000;
  double derated = 15000;
  paired(
      state,
      [&] {
        pthread_mutex_lock(&setting_lock.mutex);
        const double user = user_limit;
        pthread_mutex_unlock(&setting_lock.mutex);
        double lower = 0;
        {
          std::lock_guard hold(derating_lock);
          lower = derated < user ? derated : user;
        }
        benchmark::DoNotOptimize(lower);
      },
      [&] { benchmark::DoNotOptimize(charge.derated_power()); });
}

void BM_Paired_RegisterMeasures(benchmark::State& state) {
  dcf::evse::testing::fresh_charging_store();
  Charge charge(0);
  charge.register_measures(400.0, 100.0);
  charge.start();
  const BareSample bare_sample;
  const RawRedis::Command energy =
      bare().command({"HSET", "charge-0:current", "energy", "2.2222222222222223"});
  paired(
      state,
      [&] {
        bare().exchange(energy);
        bare_sample();
      },
      [&] { charge.register_measures(400.0, 100.0); });
  charge.reset();
}

void BM_Paired_SetControlPilot(benchmark::State& state) {
  dcf::evse::testing::fresh_charging_store();
  Charge charge(0);
  const RawRedis::Command pilot =
      bare().command({"HSET", "charge-0:current", "cp_voltage", "6.0", "cp_state", "2"});
  paired(
      state, [&] { bare().exchange(pilot); }, [&] { charge.set_control_pilot(6.0); });
}

BENCHMARK(BM_Paired_MeterUpdateMeasures);
BENCHMARK(BM_Paired_RegisterMeasures);
BENCHMARK(BM_Paired_SetControlPilot);
BENCHMARK(BM_Paired_DeratedPower);

}  // namespace
