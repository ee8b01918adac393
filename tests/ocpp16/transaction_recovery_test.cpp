/*
 * Runs TransactionsCacheHandler against a Redis store to check that a transaction cut off by a
 * power loss, a reset or a kill still gets its StopTransaction. Records are planted through the
 * handler, or left by a killed child process, and get_dead_transactions turns them into requests
 * with the measurer's meter values, unless a matching stop waits in the outbound queue. Records
 * whose keep-alive runs in the asking handler are left out. Hooks passed to the handler let tests
 * act in the middle of a start or a refresh. The store is shared, so it is emptied before each
 * test.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ocpp16/handlers/transactions_cache_handler.hpp"
#include "platform/clock.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/scoped_tz.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"
#include "toolbox/misc/datetime.hpp"

namespace dcf::ocpp16 {
namespace {

using namespace std::chrono;
using testing::RedisPair;
using toolbox::Json;

// The tag, start and last keep-alive are fixed, five minutes apart, so a request stamped 00:05:00
// took its time from last_alive. By default the record looks cut off without warning: no end, no
// reason and no meter reading.
TransactionData record(std::optional<std::int64_t> id, std::optional<Reason> reason = {},
                       std::optional<std::string> end = {},
                       std::optional<std::int64_t> meter_alive = {}) {
  return {"TAG",      "2024-01-01T00:00:00Z", "2024-01-01T00:05:00Z", id, std::move(end), reason,
          meter_alive};
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override { RedisPair::get().flush_all(); }

  // A connection of the test's own to the store the handlers use, for looking at the raw hash
  // without going through the handler under test.
  redis_utils::RedisInterface _ri{RedisPair::get().persistent_socket()};
  // Held by the fixture, so it outlives the handlers that the tests create on it.
  testing::RecordingMeasurer _ma;
};

// Ten records, one per connector, cover the ways a record can be left. All ten are reported as
// dead, but connectors 6 and 7 come without a request because their stops are queued already.
TEST_F(Recovery, CutOffRecordsBecomeStopTransactions) {
  TransactionsCacheHandler tc(RedisPair::get().persistent_socket(), _ma);
  {
    const testing::LogCapture log("OCPP_TransactionsCacheHandler");
    EXPECT_TRUE(tc.get_dead_transactions().empty());
    EXPECT_TRUE(log.lines().empty());
  }
  // Connector 1's last keep-alive read less than the meter does now (the energy up to the cut),
  // connector 2's more (a reading ahead of what the meter kept): the meter as it stands is sent,
  // where the connector's next transaction starts.
  tc.update_transaction(1, record(17, std::nullopt, std::nullopt, 990));
  tc.update_transaction(2, record(18, Reason::hard_reset, std::nullopt, 1502));
  tc.update_transaction(3, record(std::nullopt));
  tc.update_transaction(4, record(19, std::nullopt, "2024-01-01T01:00:00Z"));
  // An id of 0 is treated as no id: the expected request for connector 5 says transaction_id=None.
  tc.update_transaction(5, record(0));
  tc.update_transaction(6, record(20));
  tc.update_transaction(7, record(std::nullopt));
  tc.update_transaction(8, record(21, Reason::soft_reset));
  tc.update_transaction(9, record(std::nullopt));
  tc.update_transaction(10, record(std::nullopt));
  // Their StopTransactions wait in the queue already (an older release kept the records).
  OutboundMsgHandler queue(RedisPair::get().persistent_socket());
  queue.enqueue(call::StopTransactionPayload(1, "t", 20), 6);
  queue.enqueue(StopTransactionWithoutId{1, "t", std::nullopt, std::nullopt, std::nullopt}, 7);
  // Stops of earlier transactions of connectors 9 and 10 (another tag; made no later than the
  // record's start) still wait: they are not these records' stops.
  queue.enqueue(
      StopTransactionWithoutId{1, "2024-01-01T00:06:00Z", std::nullopt, "EARLIER", std::nullopt},
      9);
  // The two leftovers are told apart by one property each. Connector 9's stop is later than its
  // record's start (00:06 against 00:00), so only the tag rules it out. Connector 10's has no tag,
  // so only the time does, and a time equal to the start still counts as earlier.
  queue.enqueue(
      StopTransactionWithoutId{1, "2024-01-01T00:00:00Z", std::nullopt, std::nullopt, std::nullopt},
      10);
  // Each connector gets its own reading, so a value taken from the wrong meter shows. Connector 1
  // now reads 1001, above its kept 990, and connector 2 reads 1002, below its kept 1502; the
  // requests must carry 1001 and 1002.
  for (std::int64_t c = 1; c <= 10; ++c) {
    _ma.set_meter_value(c, 1000 + c);
  }
  // Taken as raw text, so the comparison at the end notices even a record rewritten with the same
  // meaning.
  const auto before = _ri.hgetall(TransactionsCacheHandler::TRANSACTIONS, {.conversion = false});

  const testing::LogCapture log("OCPP_TransactionsCacheHandler");
  std::map<std::int64_t, std::string> requests;
  for (const DeadTransaction& dead : tc.get_dead_transactions()) {
    // A dead record without a request is still listed, so the caller learns of it although nothing
    // is left to send.
    requests[dead.connector_id] = dead.request ? outbound_payload_repr(*dead.request) : "none";
  }
  const std::string stop = "StopTransactionPayload(meter_stop=";
  const std::string at = ", timestamp='2024-01-01T00:05:00Z', transaction_id=";
  const std::string tail = ", id_tag=None, transaction_data=None)";
  EXPECT_EQ(requests, (std::map<std::int64_t, std::string>{
                          {1, stop + "1001" + at + "17, reason=Reason.power_loss" + tail},
                          {2, stop + "1002" + at + "18, reason=Reason.hard_reset" + tail},
                          {3, stop + "1003" + at + "None, reason=Reason.power_loss" + tail},
                          // Its charge's end was announced before the cut: stamped at that end.
                          {4, stop +
                                  "1004, timestamp='2024-01-01T01:00:00Z', transaction_id=19, "
                                  "reason=Reason.power_loss" +
                                  tail},
                          {5, stop + "1005" + at + "None, reason=Reason.power_loss" + tail},
                          {6, "none"},
                          {7, "none"},
                          {8, stop + "1008" + at + "21, reason=Reason.soft_reset" + tail},
                          {9, stop + "1009" + at + "None, reason=Reason.power_loss" + tail},
                          {10, stop + "1010" + at + "None, reason=Reason.power_loss" + tail},
                      }));
  EXPECT_TRUE(log.contains(log::INFO, "get_dead_transactions_requests| request:" + stop + "1001" +
                                          at + "17, reason=Reason.power_loss" + tail));
  // The meter is read now, for the records that become a request only; the cache is unchanged.
  std::vector<std::int64_t> meters;
  for (const auto& call : _ma.calls_of("get_meter_value")) {
    meters.push_back(call.args[0].get<std::int64_t>());
  }
  // The order in which a Redis hash gives its fields is not fixed, so the calls are sorted before
  // they are compared.
  std::sort(meters.begin(), meters.end());
  EXPECT_EQ(meters, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 8, 9, 10}));
  EXPECT_EQ(_ri.hgetall(TransactionsCacheHandler::TRANSACTIONS, {.conversion = false}), before);
}

// Without an announced end, a cut-off record is stamped where the meter kept the end of its
// energy (the last sample kept of a charge a power cut ended) when that lies within the
// transaction; at its last keep-alive otherwise.
TEST_F(Recovery, ACutOffRecordIsStampedWhereTheMeterKeptItsEnd) {
  TransactionsCacheHandler tc(RedisPair::get().persistent_socket(), _ma);
  const double start = 1704067200;  // 2024-01-01T00:00:00Z
  // A kept end is cut to whole seconds: 298.7 s after the start gives 00:04:58. It may lie past
  // the last keep-alive, as 302.2 s does, but not before the start, as -60 s does. An announced
  // end wins over a kept one.
  struct Case {
    const char* name;
    std::optional<double> kept_end;
    std::optional<std::string> announced;
    const char* stamp;
  } cases[] = {
      {"kept within", start + 298.7, std::nullopt, "2024-01-01T00:04:58Z"},
      {"kept after the keep-alive", start + 302.2, std::nullopt, "2024-01-01T00:05:02Z"},
      {"an earlier charge's end", start - 60, std::nullopt, "2024-01-01T00:05:00Z"},
      {"none kept", std::nullopt, std::nullopt, "2024-01-01T00:05:00Z"},
      {"announced", start + 298.7, "2024-01-01T00:03:00Z", "2024-01-01T00:03:00Z"},
  };
  std::int64_t connector = 0;
  for (const Case& c : cases) {
    ++connector;
    // The connector number is the case's position from 1, so the ids run from 41 to 45. The
    // checking loop counts the same way to find each stamp again.
    tc.update_transaction(connector, record(40 + connector, std::nullopt, c.announced));
    _ma.set_charge_end(connector, c.kept_end);
  }
  std::map<std::int64_t, std::string> stamps;
  for (const DeadTransaction& dead : tc.get_dead_transactions()) {
    ASSERT_TRUE(dead.request.has_value());
    // The timestamp is read by field name, so the test need not know which payload type the
    // request holds.
    const Json payload = outbound_field_dict(*dead.request);
    stamps[dead.connector_id] = payload["timestamp"].get<std::string>();
  }
  connector = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(stamps[++connector], c.stamp) << c.name;
  }
}

TEST_F(Recovery, AResetMarksEveryRecordAndStopsTheKeepAlives) {
  TransactionsCacheHandler tc(RedisPair::get().persistent_socket(), _ma);
  tc.add_transaction(1, 17, "A");
  tc.update_transaction(2, record(std::nullopt));  // left from an earlier run, no keep-alive
  const std::string alive = tc.get_cached_transaction(1)->last_alive;
  {
    const testing::LogCapture stops("UpdateTransactionThread", log::CRITICAL);
    tc.prepare_for_hard_reset();
    // Two records are marked but only one stop is logged, since connector 2 never had a keep-alive
    // in this handler.
    EXPECT_EQ(stops.messages(),
              std::vector<std::string>{"Stopping UpdateTransactionThread gracefully ..."});
  }
  // The keep-alive is asked to stop and ends on its own thread, so its end has to be waited for.
  EXPECT_TRUE(testing::wait_until([&] { return !tc.keep_alive_running(1); }));
  EXPECT_EQ(tc.get_cached_transaction(1)->reason, Reason::hard_reset);
  EXPECT_EQ(tc.get_cached_transaction(1)->last_alive, alive);
  EXPECT_EQ(tc.get_cached_transaction(2)->reason, Reason::hard_reset);

  // A second mark replaces the first reason and works with no keep-alive left. Connector 1's
  // record now counts as dead too, because its keep-alive has stopped; hence two entries below.
  tc.prepare_for_hard_reset(Reason::soft_reset);  // what a soft reset asks
  const auto dead = tc.get_dead_transactions();
  ASSERT_EQ(dead.size(), 2u);
  for (const DeadTransaction& d : dead) {
    const std::string text = outbound_payload_repr(*d.request);
    EXPECT_NE(text.find("reason=Reason.soft_reset"), std::string::npos) << text;
  }
}

// A registration looks for dead records while the charging side may be starting a transaction:
// from the moment a start's record is there, the look leaves it alone.
TEST_F(Recovery, ARecordBeingStartedIsNeverTakenForADeadOne) {
  std::vector<std::size_t> dead_seen;
  // The hook has to call the handler it is passed to, which does not exist yet while its arguments
  // are built. The pointer is filled in right after construction, before the first start can run
  // the hook.
  TransactionsCacheHandler* handler = nullptr;
  TransactionsCacheHandler tc(RedisPair::get().persistent_socket(), _ma,
                              {.after_running_record_written = [&](std::int64_t) {
                                dead_seen.push_back(handler->get_dead_transactions().size());
                              }});
  handler = &tc;
  tc.queue_start_transaction(
      1, call::StartTransactionPayload(1, "TAG", 1000, "2024-03-05T07:08:09Z"), false);
  tc.add_transaction(2, 17, "A");
  // Two entries show that the hook ran for both ways of starting, the queued one and the direct
  // one. Each zero means that the look at that moment found nothing dead; in the second, connector
  // 1's running transaction is passed over as well.
  EXPECT_EQ(dead_seen, (std::vector<std::size_t>{0, 0}));
  EXPECT_TRUE(tc.keep_alive_running(1));
  EXPECT_TRUE(tc.keep_alive_running(2));
}

// Follows one offline transaction through cache and queue: the start creates the record and its
// keep-alive, the stop removes both, and the queue hands out the start before the stop.
TEST_F(Recovery, StartAndStopAreQueuedInOneStepWithTheRecord) {
  TransactionsCacheHandler tc(RedisPair::get().persistent_socket(), _ma);
  OutboundMsgHandler queue(RedisPair::get().persistent_socket());
  const std::string start = tc.queue_start_transaction(
      1, call::StartTransactionPayload(1, "TAG", 1000, "2024-03-05T07:08:09Z"), true);
  const OCPPMsg queued = queue.get_msg(start);
  EXPECT_EQ(queued.connector_id, 1);
  EXPECT_TRUE(queued.store_response);
  ASSERT_NE(queued.get<call::StartTransactionPayload>(), nullptr);
  const auto cached = tc.get_cached_transaction(1);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->id_tag, "TAG");
  // The central system gives the id in its answer, so a start that is only queued leaves the
  // record without one.
  EXPECT_EQ(cached->transaction_id, std::nullopt);
  EXPECT_TRUE(tc.keep_alive_running(1));

  const std::string stop = tc.queue_stop_transaction(
      1,
      outbound_payload(StopTransactionWithoutId{1500, "2024-03-05T08:00:00Z", Reason::local, "TAG",
                                                std::nullopt}),
      false);
  EXPECT_FALSE(tc.has_active_transaction(1));
  EXPECT_TRUE(testing::wait_until([&] { return !tc.keep_alive_running(1); }));
  EXPECT_EQ(queue.next()->uid, start);
  // The queue keeps offering its first message until that is deleted, so the start has to go
  // before the stop can be seen.
  queue.delete_(start);
  const std::optional<OCPPMsg> next = queue.next();
  EXPECT_EQ(next->uid, stop);
  EXPECT_NE(next->get<StopTransactionWithoutId>(), nullptr);

  // Only the two stop payloads may end a transaction here; another payload type is refused by an
  // exception.
  EXPECT_THROW(tc.queue_stop_transaction(1, outbound_payload(call::HeartbeatPayload()), false),
               TypeError);
}

// Holds the first refresh made by the marked thread between its read and its write.
class RefreshGate {
 public:
  void hold_point() {
    if (!_marked) {
      return;
    }
    std::unique_lock lock(_mutex);
    // Once released, the gate stays open until reset, so a refresh that comes through here again
    // is not held a second time.
    if (_released) {
      return;
    }
    _held = true;
    _changed.notify_all();
    _changed.wait(lock, [&] { return _released; });
  }
  // Has to run before the next refresher starts: with _released still set from the last case, the
  // refresh would pass without being held.
  void reset() {
    std::lock_guard lock(_mutex);
    _held = _released = false;
  }
  bool wait_held() {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, 10s, [&] { return _held; });
  }
  void release() {
    std::lock_guard lock(_mutex);
    _released = true;
    _changed.notify_all();
  }
  static void mark_this_thread() { _marked = true; }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _held = false;
  bool _released = false;
  // One flag per thread, so marking the refresher does not make the hook stop other threads.
  static thread_local bool _marked;
};
thread_local bool RefreshGate::_marked = false;

// Keeps every core busy while it lives.
class BusyCores {
 public:
  BusyCores() {
    // hardware_concurrency may return 0 when the count is unknown, so at least two threads spin.
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
      _threads.emplace_back([this] {
        while (!_stop.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyCores() {
    // The flag must be set before the joins, or the spinning threads would never end.
    _stop = true;
    for (std::thread& t : _threads) {
      t.join();
    }
  }

 private:
  std::atomic<bool> _stop{false};
  std::vector<std::thread> _threads;
};

// Each case writes to the record after a refresh has read it and before that refresh writes. A
// refresh that put back its stale copy would revive a removed record or lose the new id or reason.
TEST_F(Recovery, AKeepAliveNeverUndoesAWriteMadeDuringItsPass) {
  platform::ManualClock clock(1709622489.0, 1000.0);
  const platform::ScopedClock use(clock);
  RefreshGate gate;
  TransactionsCacheHandler tc(
      RedisPair::get().persistent_socket(), _ma,
      {.between_refresh_read_and_write = [&gate](std::int64_t) { gate.hold_point(); }});
  struct Case {
    const char* name;
    std::function<void()> write;
    std::function<void(const std::optional<TransactionData>&)> check;
  };
  const std::vector<Case> cases = {
      {"removed", [&] { tc.remove_transaction(1); },
       [](const auto& after) { EXPECT_EQ(after, std::nullopt); }},
      {"given an id",
       [&] { tc.modify_transaction(1, [](TransactionData& r) { r.transaction_id = 42; }); },
       [](const auto& after) {
         ASSERT_TRUE(after.has_value());
         EXPECT_EQ(after->transaction_id, 42);
         EXPECT_EQ(after->last_alive, "2024-03-05T07:08:10Z");  // the refresh still lands
       }},
      {"written whole with a reason", [&] { tc.update_transaction(1, record(5, Reason::remote)); },
       [](const auto& after) { EXPECT_EQ(after->reason, Reason::remote); }},
      {"marked for a reset", [&] { tc.prepare_for_hard_reset(); },
       [](const auto& after) { EXPECT_EQ(after->reason, Reason::hard_reset); }},
  };
  const testing::LogCapture quiet("OCPP_TransactionsCacheHandler", log::CRITICAL);
  const BusyCores busy;
  for (int round = 0; round < 40; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      // Every round starts from a fresh record without id or reason, since the case before may
      // have removed or changed it. The clock then reads 07:08:10, the stamp a refresh that lands
      // must leave.
      tc.update_transaction(1, record(std::nullopt));
      clock.set_time(1709622490.0);
      gate.reset();
      std::thread refresher([&] {
        RefreshGate::mark_this_thread();
        tc.refresh_last_alive(1);
      });
      ASSERT_TRUE(gate.wait_held());
      c.write();
      gate.release();
      // The join comes before the check, so the refresh has finished its write and the record read
      // back is final.
      refresher.join();
      c.check(tc.get_cached_transaction(1));
    }
  }
}

TEST_F(Recovery, AProcessKilledDuringItsTransactionsIsRecoveredAfterTheRestart) {
  // The zone is nine hours east of UTC, so a keep-alive stamp written in local time would fall far
  // outside the few seconds allowed below.
  const testing::ScopedTz east("JST-9");
  const std::string socket = RedisPair::get().persistent_socket();
  const pid_t child = testing::start_child([socket] {
    testing::RecordingMeasurer ma;
    TransactionsCacheHandler tc(socket, ma);
    tc.add_transaction(1, 17, "A");
    tc.add_transaction(2, std::nullopt, "B");
    tc.add_transaction(3, 18, "C");
    // Set only after all three records are written, so the parent cannot kill the child while some
    // are still missing.
    redis_utils::RedisInterface(socket).set("test:child_ready", "1");
    // The child sleeps until it is killed, so the handler's destructor never runs and the records
    // stay as a sudden death leaves them.
    for (;;) {
      std::this_thread::sleep_for(1h);
    }
    return 0;
  });
  ASSERT_TRUE(testing::wait_until(
      [&] { return !_ri.get("test:child_ready", {.silent = true}).is_null(); }));
  const auto killed_at = system_clock::now();
  dcf::testing::signal_process(child, SIGKILL);
  ASSERT_EQ(testing::wait_child(child), 128 + SIGKILL);

  // An older release queued the stop of connector 3 and kept its record.
  OutboundMsgHandler(socket).enqueue(call::StopTransactionPayload(1, "t", 18), 3);
  _ma.set_meter_value(1, 2500);
  _ma.set_meter_value(2, 2600);
  // A new handler in this process plays the restarted program. It has started no keep-alives, so
  // all three records are dead to it.
  TransactionsCacheHandler tc(socket, _ma);
  std::map<std::int64_t, std::optional<OutboundPayload>> dead;
  for (DeadTransaction& d : tc.get_dead_transactions()) {
    dead[d.connector_id] = std::move(d.request);
  }
  // The size is checked first because dead[3] would create an empty entry for a missing connector,
  // and the next check would pass for the wrong reason.
  ASSERT_EQ(dead.size(), 3u);
  EXPECT_EQ(dead[3], std::nullopt);

  const auto* first = outbound_payload_if<call::StopTransactionPayload>(*dead[1]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->meter_stop, 2500);
  EXPECT_EQ(first->transaction_id, 17);
  EXPECT_EQ(first->reason->text(), "PowerLoss");
  // The last keep-alive, in UTC, within 5 s of the kill.
  const auto stamp = toolbox::safe_str_to_utc(first->timestamp).instant();
  EXPECT_LE(stamp, time_point_cast<microseconds>(killed_at));
  // Six seconds are the five between keep-alives and one more for the fraction that a stamp in
  // whole seconds drops.
  EXPECT_GE(stamp, time_point_cast<microseconds>(killed_at) - seconds(6));
  EXPECT_TRUE(first->timestamp.ends_with("Z"));

  // Connector 2 never got an id, so its request is the kind that carries none, where connector 1
  // gives an ordinary StopTransaction payload.
  const auto* offline = outbound_payload_if<StopTransactionWithoutId>(*dead[2]);
  ASSERT_NE(offline, nullptr);
  EXPECT_EQ(offline->meter_stop, 2600);
  EXPECT_EQ(offline->reason->text(), "PowerLoss");
}

}  // namespace
}  // namespace dcf::ocpp16
