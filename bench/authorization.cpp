// The decision on a connector with a bound card (one GET, one parse, the binding tests) against a
// bare GET of the same key on a hiredis context plus one JSON parse of the text.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <cstdlib>
#include <string>

#include "bench/floor.hpp"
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

void BM_IsAuthorized_CardBound(benchmark::State& state) {
  Authorization& auth = station_with_bound_card();
  for (auto _ : state) {
    benchmark::DoNotOptimize(auth.is_authorized(0));
  }
}

void BM_BareGet_PlusParse(benchmark::State& state) {
  station_with_bound_card();
  redisContext* ctx = redisConnectUnix(RedisPair::get().volatile_socket().c_str());
  for (auto _ : state) {
    auto* r = static_cast<redisReply*>(redisCommand(ctx, "GET %s", "auth:req-0"));
    benchmark::DoNotOptimize(dcf::toolbox::parse_json(std::string_view(r->str, r->len)));
    freeReplyObject(r);
  }
  redisFree(ctx);
}

BENCHMARK(BM_IsAuthorized_CardBound)->UseRealTime();
BENCHMARK(BM_BareGet_PlusParse)->UseRealTime();

DCF_BENCH_FLOOR(BM_IsAuthorized_CardBound, BM_BareGet_PlusParse);

}  // namespace
