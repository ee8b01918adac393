// No transaction message lost or sent twice: a charge point in a child process runs start,
// charge and stop cycles against the scripted central system while the central system drops the
// link and the child is killed with SIGKILL at random moments and started again. At the end the
// central system holds exactly one StartTransaction and one StopTransaction per transaction, the
// stop after its start and with the id its start's answer gave.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ocpp16/handlers/outbound_msg_handler.hpp"
#include "ocpp16/handlers/transactions_cache_handler.hpp"
#include "ocpp16/managers/loop_pause.hpp"
#include "ocpp16/ocpp16_profiles/core.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/ocpp16_link/link_fixture.hpp"

namespace dcf::ocpp16::testing {
namespace {

namespace asio = boost::asio;
using dcf::testing::wait_until;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Lives of the child per seed; each ends with SIGKILL at a random moment.
constexpr int LIVES = 10;

// Start, charge for a random while, stop; again and again, with tags "L<life>-<n>".
asio::awaitable<void> cycles(ChargePoint& cp, dcf::testing::RecordingChargerAdapter& ca,
                             dcf::testing::RecordingMeasurer& ma, int life, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> charge_ms(0, 1500);
  for (int n = 0;; ++n) {
    const std::string tag = "L" + std::to_string(life) + "-" + std::to_string(n);
    ma.set_meter_value(1, life * 100000 + n * 100);
    ca.set_state(1, ConnectorState::charging);
    auto waiting = cp.core->_wait_for_transaction_start({1}, tag);
    co_await std::move(waiting);
    const std::optional<TransactionData> record = cp.tc->get_cached_transaction(1);
    if (record && record->id_tag == tag) {
      auto charging = pause_for(milliseconds(charge_ms(random)));
      co_await std::move(charging);
      ma.set_meter_value(1, life * 100000 + n * 100 + 50);
      auto stopping = cp.core->stop_transaction(1);
      co_await std::move(stopping);
    }
    ca.set_state(1, ConnectorState::available);
    auto resting = pause_for(milliseconds(200));
    co_await std::move(resting);
  }
}

// The charge point of one life of the station: its link, its sender and, unless `drain_only`,
// the cycles. Runs until killed.
int station_life(const std::string& sock, int life, unsigned seed, bool drain_only) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  asio::io_context io;
  dcf::testing::RecordingChargerAdapter adapter(2);
  dcf::testing::RecordingMeasurer measurer;
  ChargePoint cp(io.get_executor(), sock, adapter, measurer,
                 {"DC-60", "SN-1", "Faxon", "2.4.1", 2});
  for (OcppTask& task : cp.get_async_ocpp_tasks()) {
    if (task.name != "heartbeat_loop" && task.name != "status_notification_loop") {
      asio::co_spawn(io, task.make(), asio::detached);
    }
  }
  if (!drain_only) {
    asio::co_spawn(io, cycles(cp, adapter, measurer, life, seed), asio::detached);
  }
  io.run();
  return 0;
}

struct Received {
  std::string uid;
  Json payload;
  double t;
};

class TransactionsReliabilityTest : public LinkTest,
                                    public ::testing::WithParamInterface<unsigned> {
 protected:
  std::size_t entries(std::string_view hash) const {
    return _ri.hgetall(hash, redis_utils::ConversionOptions{.conversion = false}).size();
  }
  bool drained() const {
    return entries(OutboundMsgHandler::QUEUE) == 0 &&
           entries(TransactionsCacheHandler::TRANSACTIONS) == 0;
  }
};

TEST_P(TransactionsReliabilityTest, EveryTransactionReachesTheCentralSystemOnceStartedOnceStopped) {
  const unsigned seed = GetParam();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> lifetime_ms(500, 7000);
  std::bernoulli_distribution drop_first(0.5);

  dcf::testing::ScriptedCentralSystem cs;
  set_keys(cs.url(""), "CP_1");
  put("ConnectionTimeOut", "3");
  const std::string sock = dcf::testing::RedisPair::get().persistent_socket();

  int drops = 0;
  for (int life = 0; life < LIVES; ++life) {
    dcf::testing::Child child(dcf::testing::start_child(
        [&] { return station_life(sock, life, seed * 1000 + life, false); }));
    ASSERT_TRUE(child.running());
    // The random moments of this life: a dropped link, perhaps, then the kill.
    const milliseconds lived(lifetime_ms(random));
    if (drop_first(random)) {
      const milliseconds before_drop(lived.count() / 2);
      std::this_thread::sleep_for(before_drop);
      try {
        cs.drop();
        ++drops;
      } catch (const std::exception&) {
        // no connection open at that moment
      }
      std::this_thread::sleep_for(lived - before_drop);
    } else {
      std::this_thread::sleep_for(lived);
    }
    child.signal(SIGKILL);
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
  }
  {
    // The last life only sends what is left and closes what was cut off.
    const dcf::testing::Child child(
        dcf::testing::start_child([&] { return station_life(sock, LIVES, seed, true); }));
    ASSERT_TRUE(wait_until([&] { return drained(); }, seconds(180)));
  }
  EXPECT_EQ(entries(OutboundMsgHandler::DEAD_LETTER), 0U);

  // What the central system holds: a message sent again after its answer was lost is the same
  // message (same payload); every start has one stop carrying an id answered to that start.
  const std::vector<Json> record = cs.record();
  std::map<std::string, Json> answers;  // uid -> answer payload
  for (const Event& out : events_of(record, "out")) {
    const Json frame = toolbox::parse_json(out.line["text"].get<std::string>());
    if (frame[0] == 3) {
      answers[frame[1].get<std::string>()] = frame[2];
    }
  }
  struct Transaction {
    double started_at;
    std::set<std::int64_t> ids;  // answered to its start (more than one when sent again)
    std::vector<Json> stops;     // distinct stop payloads
    double stopped_at = 0;
  };
  std::map<std::string, Transaction> by_start;  // start payload text -> transaction
  std::map<std::int64_t, std::string> start_of_id;
  int resent = 0;
  for (const Event& in : calls_of(record, "StartTransaction")) {
    const Json frame = toolbox::parse_json(in.line["text"].get<std::string>());
    const std::string key = toolbox::dump_json(frame[3]);
    auto [it, fresh] = by_start.try_emplace(key, Transaction{in.t, {}, {}});
    resent += fresh ? 0 : 1;
    if (const auto answer = answers.find(frame[1].get<std::string>()); answer != answers.end()) {
      const std::int64_t id = answer->second["transactionId"].get<std::int64_t>();
      it->second.ids.insert(id);
      start_of_id[id] = key;
    }
  }
  std::set<std::string> distinct_stops;
  for (const Event& in : calls_of(record, "StopTransaction")) {
    const Json frame = toolbox::parse_json(in.line["text"].get<std::string>());
    const std::string text = toolbox::dump_json(frame[3]);
    if (!distinct_stops.insert(text).second) {
      ++resent;
      continue;
    }
    ASSERT_TRUE(frame[3].contains("transactionId")) << text;
    const auto owner = start_of_id.find(frame[3]["transactionId"].get<std::int64_t>());
    ASSERT_NE(owner, start_of_id.end()) << "a stop of no start: " << text;
    Transaction& transaction = by_start.at(owner->second);
    transaction.stops.push_back(frame[3]);
    transaction.stopped_at = in.t;
  }
  for (const auto& [start, transaction] : by_start) {
    EXPECT_FALSE(transaction.ids.empty()) << "a start never answered: " << start;
    EXPECT_EQ(transaction.stops.size(), 1U) << start;
    EXPECT_GT(transaction.stopped_at, transaction.started_at) << start;
  }
  EXPECT_GE(by_start.size(), static_cast<std::size_t>(LIVES / 2));
  if (HasFailure()) {
    for (const Json& line : record) {
      if (line.value("event", "") != "ping") {
        std::fprintf(stderr, "  cs: %s\n", toolbox::dump_json(line).substr(0, 300).c_str());
      }
    }
  }
  std::fprintf(stderr,
               "seed %u: %d lives, %zu transactions, %d link drops, %d messages sent again\n", seed,
               LIVES, by_start.size(), drops, resent);
}

INSTANTIATE_TEST_SUITE_P(Seeds, TransactionsReliabilityTest, ::testing::Values(11U, 29U, 1977U));

}  // namespace
}  // namespace dcf::ocpp16::testing
