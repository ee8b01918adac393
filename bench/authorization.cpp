// The decision on a connector with a bound card (one GET, one parse, the binding tests) against
// the least it needs: the bytes of the same GET written on a socket of the volatile server and its
// answer's bytes read back (bench/raw_redis.hpp), plus one JSON parse of the stored text. Both run
// alternately in one loop, so that load on the machine weighs on both alike; the counter ratio is
// the decision's time over the bare time.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <cstdlib>
#include <string>

#include "bench/paired.hpp"
#include "bench/raw_redis.hpp"
#include "src/authorization/auth.hpp"
#include "src/config/store_setup.hpp"
#include "src/utils/installation_settings.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/json.hpp"
#include "toolbox/n_conns.hpp"

namespace {

using dcf::authorization::Authorization;
using dcf::authorization::AuthRequest;
using dcf::testing::RedisPair;

Authorization& station_with_bound_card() {
  static Authorization* auth = [] {
    const char* cfg = DCF_SOURCE_DIR "/resources/config_static.cfg";
    ::setenv(dcf::utils::INSTALLATION_SETTINGS_ENV, DCF_SOURCE_DIR "/resources/installation.cfg",
             1);
    dcf::toolbox::NumConnectors::setup(cfg);
    const auto& pair = RedisPair::get();
    pair.flush_all();
    dcf::morlan::config::configure_store(cfg, {pair.volatile_socket(), pair.persistent_socket()});
    Authorization::configure(pair.volatile_socket(), pair.persistent_socket());
    Authorization& a = Authorization::instance();
    AuthRequest request = a.create_authorization_request(0);
    request.rfid_transaction.emplace(dcf::rfid::RfidTag(
        "04a1b2c3d4e5f6", "Workshop card", dcf::toolbox::fromisoformat("2024-05-01T10:20:30")));
    request.session_id = "3f2a9c0d5e7b1146";
    request.evcc_id = "0a1b2c3d4e5f";
    request.whitelisted = false;
    a._store_auth_request(request);
    return &a;
  }();
  return *auth;
}

// The text stored under `key` on the volatile server.
std::string stored_text(const char* key) {
  redisContext* ctx = redisConnectUnix(RedisPair::get().volatile_socket().c_str());
  auto* reply = static_cast<redisReply*>(redisCommand(ctx, "GET %s", key));
  std::string text(reply->str, reply->len);
  freeReplyObject(reply);
  redisFree(ctx);
  return text;
}

void BM_Paired_IsAuthorized_CardBound(benchmark::State& state) {
  Authorization& auth = station_with_bound_card();
  dcf::bench::RawRedis bare(RedisPair::get().volatile_socket());
  const dcf::bench::RawRedis::Command read = bare.command({"GET", "auth:req-0"});
  const std::string stored = stored_text("auth:req-0");
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state,
      [&] {
        bare.exchange(read);
        benchmark::DoNotOptimize(dcf::toolbox::parse_json(stored));
      },
      [&] { benchmark::DoNotOptimize(auth.is_authorized(0)); });
  state.counters["ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
}
BENCHMARK(BM_Paired_IsAuthorized_CardBound);

}  // namespace
