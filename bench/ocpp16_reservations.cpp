// The reservation check that the StatusNotification loop makes for every available connector,
// is_reserved, with 10 stored reservations, against one bare HGETALL of the hash and the JSON
// parse of its values (overhead_ratio is ours over bare); and the delay from the answer to a
// TriggerMessage to the start of the send it asked for, over the 1 s it should be (delay_ratio),
// and, through the real charge point linked to the scripted central system, from the moment the
// central system reads the answer to the moment it reads the triggered MeterValues frame
// (wire_delay_ratio, over the same 1 s).
#include <benchmark/benchmark.h>

#include <hiredis/hiredis.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_redis.hpp"
#include "bench/paired.hpp"
#include "log/logger.hpp"
#include "ocpp/messages.hpp"
#include "ocpp16/charge_point.hpp"
#include "system/reboot.hpp"
#include "tests/fixtures/connection_pair.hpp"
#include "tests/fixtures/loop_thread.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/scripted_central_system.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"

namespace {

using namespace dcf::ocpp16;
using dcf::testing::RedisPair;

// The loop given to the charge point is never run here: is_reserved is called directly on the
// benchmark's thread, so no task of the charge point competes with the timed steps.
void BM_Paired_IsReserved(benchmark::State& state) {
  RedisPair::get().flush_all();
  OCPPConfigHandler::configure(RedisPair::get().persistent_socket());
  dcf::system::Reboot::configure(RedisPair::get().volatile_socket(), "03:00:00", 0);
  dcf::toolbox::Singleton<OCPPConfigHandler>::reset_instances();
  boost::asio::io_context loop;
  dcf::testing::RecordingChargerAdapter ca{10};
  dcf::testing::RecordingMeasurer ma;
  auto cp =
      std::make_unique<ChargePoint>(loop.get_executor(), RedisPair::get().persistent_socket(), ca,
                                    ma, ChargerData{"DC-60", "SN-1", "Faxon", "2.4.1", 10});
  // Ten reservations on ten different connectors, dated far ahead of any run, so the answer for
  // connector 10 stays the same from the first iteration to the last.
  for (std::int64_t k = 1; k <= 10; ++k) {
    cp->reservation->store().add_reservation(
        {k, "2099-01-01T00:00:00Z", "TAG-" + std::to_string(k), 100 + k, std::nullopt});
  }
  redisContext* bare = redisConnectUnix(RedisPair::get().persistent_socket().c_str());
  std::int64_t reserved = 0;
  const auto times = dcf::bench::paired_loop(
      state,
      [&] {
        redisReply* reply = static_cast<redisReply*>(
            redisCommand(bare, "HGETALL %s", ReservationsHandler::RESERVATIONS_HASH.data()));
        // HGETALL answers with fields and values in turn, so the values sit at the odd indexes:
        // ten reservations give 20 elements, parsed at 1, 3 and so on up to 19.
        for (std::size_t i = 1; i < reply->elements; i += 2) {
          benchmark::DoNotOptimize(dcf::toolbox::parse_json(
              std::string_view(reply->element[i]->str, reply->element[i]->len)));
        }
        // hiredis leaves the reply to the caller, so each pass frees its own; the free counts in
        // the bare time.
        freeReplyObject(reply);
      },
      [&] { reserved += cp->reservation->is_reserved(10) ? 1 : 0; });
  // The sum rises by one per positive answer, so 1000 iterations must give 1000. A single miss
  // marks the run as failed, because its time would be that of a different lookup.
  if (reserved != static_cast<std::int64_t>(state.iterations())) {
    state.SkipWithError("connector 10 not reserved");
  }
  state.counters["overhead_ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
  redisFree(bare);
  cp.reset();
}
BENCHMARK(BM_Paired_IsReserved);

void BM_TriggerDelay(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  boost::asio::io_context loop;
  RemoteTrigger trigger([] { return std::int64_t{2}; });
  std::optional<Clock::time_point> started;
  // The handler only stamps the time and ends without suspending, so the measure stops where a
  // real send would start.
  trigger.add_trigger_func("Heartbeat",
                           {"heartbeat",
                            [&](std::optional<std::int64_t>) -> boost::asio::awaitable<void> {
                              started = Clock::now();
                              co_return;
                            }},
                           false, std::nullopt);
  Clock::duration total{};
  for (auto _ : state) {
    started.reset();
    dcf::testing::run_task(loop, trigger.on_trigger_message({"Heartbeat"}));
    const Clock::time_point answered = Clock::now();
    // A loop that has stopped or run out of work returns from run() at once until it is restarted.
    // The run() that follows then blocks until the delayed handler has finished.
    loop.restart();
    loop.run();
    total += *started - answered;
  }
  // The mean delay over the nominal one: 5.05 s in total over 5 iterations is 1.01 s each, a ratio
  // of 1.01 for a delay of 1 s.
  state.counters["delay_ratio"] = std::chrono::duration<double>(total).count() /
                                  static_cast<double>(state.iterations()) / TRIGGER_DELAY;
}
// The count is fixed because each iteration waits out the real delay.
BENCHMARK(BM_TriggerDelay)->Iterations(5)->Unit(benchmark::kMillisecond);

// The charge point on a loop thread of its own, registered with the scripted central system and
// sending its queued calls, its lines switched off.
struct LinkedStation {
  // Members are destroyed in reverse order, so the loop thread goes before the adapters and the
  // central system that work on it may still use.
  dcf::testing::ScriptedCentralSystem cs;
  dcf::testing::RecordingChargerAdapter ca{2};
  dcf::testing::RecordingMeasurer ma;
  dcf::testing::LoopThread loop;
  std::unique_ptr<ChargePoint> cp;
  // Held by pointer because a cancellation signal can be neither copied nor moved, and the slot
  // bound to a task must keep its address while the vector grows.
  std::vector<std::unique_ptr<boost::asio::cancellation_signal>> signals;
  std::vector<std::future<void>> tasks;

  // Runs work on the loop thread and blocks until its result is there, which keeps the captured
  // references alive. Calling it from the loop thread would deadlock. The work must return a
  // value, hence the lambdas that end in return true.
  template <class Work>
  auto on_loop(Work work) {
    std::promise<decltype(work())> result;
    boost::asio::post(loop.io(), [&] { result.set_value(work()); });
    return result.get_future().get();
  }

  LinkedStation() {
    for (const char* name : {"ocpp", "CentralSystemConnectionManager", "CentralSystemMessageBroker",
                             "OCPP_Core", "OCPP_OutboundMsgHandler", "OCPP_OCPPConfigHandler",
                             "MeterValuesManager", "OCPP_RemoteTrigger"}) {
      // A level above CRITICAL drops even critical lines, so that writing logs adds nothing to the
      // measured path.
      dcf::log::get_logger(name).set_level(dcf::log::CRITICAL + 10);
    }
    RedisPair::get().flush_all();
    OCPPConfigHandler::configure(RedisPair::get().persistent_socket());
    dcf::system::Reboot::configure(RedisPair::get().volatile_socket(), "03:00:00", 0);
    dcf::toolbox::Singleton<OCPPConfigHandler>::reset_instances();
    dcf::ocpp::set_schema_root(DCF_OCPP_SCHEMA_ROOT);
    // Only the triggered requests: no sampled or clock-aligned ones.
    OCPPConfigHandler& keys = OCPPConfigHandler::instance();
    keys.configure(ma);
    keys._set_ocpp_key("URL", cs.url(""));
    keys._set_ocpp_key("ID", "CP_1");
    keys._set_ocpp_key("WebSocketPingInterval", 0);
    // wire_times counts each MeterValues frame it finds, so a periodic one would be taken for the
    // answer to a trigger.
    keys._set_ocpp_key("MeterValueSampleInterval", 0);
    keys._set_ocpp_key("ClockAlignedDataInterval", 0);
    on_loop([&] {
      cp = std::make_unique<ChargePoint>(loop.io().get_executor(),
                                         RedisPair::get().persistent_socket(), ca, ma,
                                         ChargerData{"DC-60", "SN-1", "Faxon", "2.4.1", 2});
      for (OcppTask& task : cp->get_async_ocpp_tasks()) {
        // Two of the tasks stay unstarted; each of the others gets a signal and a future, by which
        // the destructor ends it and waits for it.
        if (task.name != "heartbeat_loop" && task.name != "status_notification_loop") {
          signals.push_back(std::make_unique<boost::asio::cancellation_signal>());
          tasks.push_back(
              boost::asio::co_spawn(loop.io(), task.make(),
                                    boost::asio::bind_cancellation_slot(signals.back()->slot(),
                                                                        boost::asio::use_future)));
        }
      }
      return true;
    });
  }
  bool registered() {
    return on_loop([&] { return cp->connection_manager->connection_ok() == true; });
  }
  // The order matters: cancel on the loop thread, where the tasks run; wait on this thread, since
  // blocking the loop would keep them from ending; and only then destroy the charge point they
  // use.
  ~LinkedStation() {
    on_loop([&] {
      for (auto& signal : signals) {
        // Coroutines started by co_spawn react by default to terminal cancellation only.
        signal->emit(boost::asio::cancellation_type::terminal);
      }
      return true;
    });
    for (std::future<void>& task : tasks) {
      // wait() leaves an exception of a cancelled task in its future; get() would throw it out of
      // the destructor.
      task.wait();
    }
    on_loop([&] {
      cp.reset();
      return true;
    });
  }
};

// The central system's read times of the answer to its call `uid` and of the MeterValues frames.
struct WireTimes {
  std::optional<double> answered;
  std::vector<double> meter_values;
};
// Goes through the whole record each time, keeping incoming frames that parse as arrays of at
// least three elements, the length of an OCPP call result.
WireTimes wire_times(const std::vector<dcf::toolbox::Json>& record, const std::string& uid) {
  WireTimes times;
  for (const dcf::toolbox::Json& line : record) {
    if (line.value("event", "") != "in") {
      continue;
    }
    const std::optional<dcf::toolbox::Json> frame =
        dcf::toolbox::try_parse_json(line.value("text", ""));
    if (!frame || !frame->is_array() || frame->size() < 3) {
      continue;
    }
    // A result is [3, uid, payload] and a call is [2, uid, action, payload]. The triggered call
    // has a uid of its own, so it is matched by action and later told apart by its position.
    if ((*frame)[0] == 3 && (*frame)[1] == uid) {
      times.answered = line["t"].get<double>();
    } else if ((*frame)[0] == 2 && (*frame)[2] == "MeterValues") {
      times.meter_values.push_back(line["t"].get<double>());
    }
  }
  return times;
}

void BM_TriggerToFrameOnTheWire(benchmark::State& state) {
  LinkedStation station;
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!station.registered()) {
    if (std::chrono::steady_clock::now() > patience) {
      state.SkipWithError("the charge point did not register");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double total = 0;
  std::size_t sent = 0;
  for (auto _ : state) {
    // The record keeps growing over the run, so each trigger needs its own uid for its answer to
    // be found.
    const std::string uid = "trigger-" + std::to_string(sent);
    station.cs.call("TriggerMessage",
                    dcf::toolbox::Json{{"requestedMessage", "MeterValues"}, {"connectorId", 1}},
                    {.unique_id = uid});
    ++sent;
    if (!station.cs.wait_for_record(
            [&](const auto& r) { return wire_times(r, uid).meter_values.size() >= sent; },
            std::chrono::seconds(20))) {
      state.SkipWithError("no MeterValues frame");
      return;
    }
    const WireTimes times = wire_times(station.cs.record(), uid);
    // The third pass waits for three frames and takes index 2: an answer read at 12.40 and a frame
    // at 13.41 add 1.01 s.
    total += times.meter_values[sent - 1] - times.answered.value_or(0);
  }
  state.counters["wire_delay_ratio"] = total / static_cast<double>(sent) / TRIGGER_DELAY;
}
BENCHMARK(BM_TriggerToFrameOnTheWire)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
