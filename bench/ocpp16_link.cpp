// The station's link to the central system over loopback.
// - A Call of the central system for an action that no profile routes, read by the listener,
//   routed and answered with a CallError, against a bare websocket echo of the same text.
// - 10 000 openings and closings of the link: open descriptors and resident memory before and
//   after (counters fds_added and rss_added_kb).
// - The drain of queued calls (counter per_s) against the rate the pauses allow, one per 0.5 s
//   plus the round trip (counter floor_per_s); one process_call against a bare call of the same
//   request.
// - The Core profile's authorisation of a tag Accepted in the local list (online, local
//   pre-authorisation on), on a loop of the calling thread as a card read runs it, against a bare
//   HGET plus one JSON parse of the record (counter overhead_ratio); a Heartbeat from the call to
//   its answer through the outbound queue, to set against the bare echo's round trip.
// - The Core profile's answer to a GetConfiguration of every key and the LocalAuthListManagement
//   profile's to a SendLocalList of 200 tags, each against a bare peer that answers the same
//   request with a text of the same size (counter answer_bytes).
// - The Core profile's answer to a RemoteStartTransaction (its follow-up runs on the same loop,
//   the charger refusing the start) against its answer to a GetConfiguration of one key.
// - A card read to the StartTransaction frame: the time from the charger reporting the charge to
//   the frame at the central system, in passes of the 0.5 s wait (counter passes).
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/paired.hpp"
#include "log/logger.hpp"
#include "ocpp/messages.hpp"
#include "ocpp/v16/call.hpp"
#include "ocpp16/adapters/ocpp_adapter.hpp"
#include "ocpp16/charge_point.hpp"
#include "ocpp16/handlers/local_authorization_handler.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "ocpp16/handlers/outbound_msg_handler.hpp"
#include "ocpp16/managers/central_system_websocket.hpp"
#include "ocpp16/ocpp16_profiles/core.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using dcf::testing::RedisPair;

const std::string CALL_TEXT =
    R"([2,"0b7e6a52-3c1f-4d6e-9a55-2f0c7f1d8e21","CertificateSigned",{"certificateChain":"x"}])";

// The central system's end: one websocket accepted on loopback, written and read synchronously.
struct CentralSystemEnd {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  void accept() {
    ws = std::make_unique<websocket::stream<beast::tcp_stream>>(acceptor.accept());
    // A large frame's last segment must not wait for the peer's delayed acknowledgement.
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
    ws->accept();
    ws->text(true);
  }
  void round_trip(const std::string& text) {
    ws->write(asio::buffer(text));
    beast::flat_buffer buffer;
    ws->read(buffer);
    benchmark::DoNotOptimize(buffer);
  }
  std::string exchange(const std::string& text) {
    ws->write(asio::buffer(text));
    beast::flat_buffer buffer;
    ws->read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
};

// The OCPP loop on a thread of its own.
struct OcppLoop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~OcppLoop() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

// The station's end of a bare link on `io`: answers each text with `reply`, or with the text
// itself when `reply` is empty.
void spawn_bare_station(asio::io_context& io, std::uint16_t port, std::string reply) {
  asio::co_spawn(
      io,
      [port, reply = std::move(reply)]() -> asio::awaitable<void> {
        websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
        auto connecting = beast::get_lowest_layer(ws).async_connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
        co_await std::move(connecting);
        auto handshaking = ws.async_handshake("127.0.0.1", "/CP_1", asio::use_awaitable);
        co_await std::move(handshaking);
        ws.text(true);
        for (;;) {
          beast::flat_buffer buffer;
          auto reading = ws.async_read(buffer, asio::use_awaitable);
          co_await std::move(reading);
          if (reply.empty()) {
            auto writing = ws.async_write(buffer.data(), asio::use_awaitable);
            co_await std::move(writing);
          } else {
            auto writing = ws.async_write(asio::buffer(reply), asio::use_awaitable);
            co_await std::move(writing);
          }
        }
      },
      asio::detached);
}

void BM_BareEcho(benchmark::State& state) {
  CentralSystemEnd cs;
  OcppLoop loop;
  spawn_bare_station(loop.io, cs.port(), "");
  cs.accept();
  for (auto _ : state) {
    cs.round_trip(CALL_TEXT);
  }
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

long resident_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// Openings and closings of the link against a server that accepts and closes each.
void BM_Reconnections(benchmark::State& state) {
  OcppLoop server_loop;
  tcp::acceptor acceptor(server_loop.io, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(
      server_loop.io,
      [&acceptor]() -> asio::awaitable<void> {
        for (;;) {
          auto accepting = acceptor.async_accept(asio::use_awaitable);
          tcp::socket socket = co_await std::move(accepting);
          websocket::stream<beast::tcp_stream> ws(std::move(socket));
          auto handshaking = ws.async_accept(asio::use_awaitable);
          co_await std::move(handshaking);
          beast::flat_buffer buffer;
          auto reading = ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
          co_await std::move(reading);  // until the station closes
        }
      },
      asio::detached);
  asio::io_context loop;
  const std::string uri = "ws://127.0.0.1:" + std::to_string(port) + "/CP_1";
  const dcf::ocpp16::ConnectionSettings settings;
  const auto once = [&]() -> asio::awaitable<void> {
    auto opening =
        dcf::ocpp16::open_central_system(co_await asio::this_coro::executor, uri, settings);
    std::shared_ptr<dcf::ocpp16::CentralSystemWebSocket> link = co_await std::move(opening);
    auto closing = link->close();
    co_await std::move(closing);
  };
  const auto run_once = [&] {
    auto done = asio::co_spawn(loop, once(), asio::use_future);
    loop.restart();
    loop.run();
    done.get();
  };
  for (int i = 0; i < 100; ++i) {
    run_once();  // warm-up: allocator pools and caches filled
  }
  const std::size_t fds_before = open_descriptors();
  const long rss_before = resident_kb();
  for (auto _ : state) {
    run_once();
  }
  state.counters["fds_added"] =
      static_cast<double>(open_descriptors()) - static_cast<double>(fds_before);
  state.counters["rss_added_kb"] = static_cast<double>(resident_kb() - rss_before);
}

// Answers, on a thread of its own, the BootNotification with Accepted and every other call at
// once.
// The transaction frames the answering end has read, and when it read the last one.
std::atomic<std::int64_t> g_transaction_frames{0};
std::atomic<std::chrono::steady_clock::rep> g_last_transaction_frame_at{0};

void answer_every_call(CentralSystemEnd& end) {
  end.accept();
  std::int64_t transaction_id = 0;
  try {
    for (;;) {
      beast::flat_buffer buffer;
      end.ws->read(buffer);
      const dcf::toolbox::Json frame =
          dcf::toolbox::parse_json(beast::buffers_to_string(buffer.data()));
      dcf::toolbox::Json payload = {{"idTagInfo", {{"status", "Accepted"}}}};
      if (frame[2] == "BootNotification") {
        payload = {
            {"status", "Accepted"}, {"interval", 300}, {"currentTime", "2024-05-01T12:00:00Z"}};
      } else if (frame[2] == "Heartbeat") {
        payload = {{"currentTime", "2024-05-01T12:00:00Z"}};
      }
      if (frame[2] == "StartTransaction" || frame[2] == "StopTransaction") {
        if (frame[2] == "StartTransaction") {
          payload["transactionId"] = ++transaction_id;
        }
        g_last_transaction_frame_at = std::chrono::steady_clock::now().time_since_epoch().count();
        ++g_transaction_frames;
      }
      const std::string answer =
          dcf::toolbox::dump_json_compact(dcf::toolbox::Json::array({3, frame[1], payload}));
      end.ws->write(asio::buffer(answer));
    }
  } catch (const std::exception&) {
    // The station went away.
  }
}

// The client on its loop, connected to a central system end of the benchmark's, its lines
// switched off: the path is measured, not the writing of its lines.
struct Station {
  CentralSystemEnd cs;
  std::thread answering;
  dcf::testing::RecordingChargerAdapter ca{2};
  dcf::testing::RecordingMeasurer ma;
  OcppLoop loop;
  std::unique_ptr<dcf::ocpp16::ChargePoint> cp;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::vector<std::future<void>> tasks;

  template <class Work>
  void on_loop(Work work) {
    asio::co_spawn(
        loop.io,
        [&work]() -> asio::awaitable<void> {
          work();
          co_return;
        },
        asio::use_future)
        .get();
  }
  // With `answering`, a thread of the benchmark answers every call; otherwise the benchmark
  // accepts the connection and speaks itself.
  explicit Station(bool answer_calls) {
    for (const char* name :
         {"ocpp", "CentralSystemConnectionManager", "CentralSystemMessageBroker", "OCPP_Core",
          "OCPP_OutboundMsgHandler", "OCPP_OCPPConfigHandler", "OCPP_LocalAuthListManagement"}) {
      dcf::log::get_logger(name).set_level(dcf::log::CRITICAL + 10);
    }
    RedisPair::get().flush_all();
    dcf::ocpp16::OCPPConfigHandler::configure(RedisPair::get().persistent_socket());
    dcf::toolbox::Singleton<dcf::ocpp16::OCPPConfigHandler>::reset_instances();
    dcf::ocpp::set_schema_root(DCF_OCPP_SCHEMA_ROOT);
    if (answer_calls) {
      answering = std::thread([this] { answer_every_call(cs); });
    }
    on_loop([&] {
      cp = std::make_unique<dcf::ocpp16::ChargePoint>(loop.io.get_executor(),
                                                      RedisPair::get().persistent_socket(), ca, ma,
                                                      dcf::ocpp16::ChargerData{"M", "S", "V", "1"});
      cp->ocpp_ch->_set_ocpp_key("URL", "ws://127.0.0.1:" + std::to_string(cs.port()));
      cp->ocpp_ch->_set_ocpp_key("ID", "CP_1");
      cp->ocpp_ch->_set_ocpp_key("WebSocketPingInterval", 0);
    });
  }
  // Starts the named coroutines of the charge point.
  void start(std::initializer_list<std::string_view> names) {
    on_loop([&] {
      for (dcf::ocpp16::OcppTask& task : cp->get_async_ocpp_tasks()) {
        if (std::find(names.begin(), names.end(), task.name) != names.end()) {
          signals.push_back(std::make_unique<asio::cancellation_signal>());
          tasks.push_back(asio::co_spawn(
              loop.io, task.make(),
              asio::bind_cancellation_slot(signals.back()->slot(), asio::use_future)));
        }
      }
    });
  }
  void wait_until_registered() {
    for (bool ok = false; !ok;) {
      on_loop([&] { ok = cp->connection_manager->connection_ok() == true; });
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Station() {
    on_loop([&] {
      for (auto& signal : signals) {
        signal->emit(asio::cancellation_type::terminal);
      }
    });
    for (std::future<void>& task : tasks) {
      task.wait();
    }
    on_loop([&] { cp.reset(); });
    if (answering.joinable()) {
      answering.join();
    }
  }
};

void BM_UnroutedCallToCallError(benchmark::State& state) {
  Station station(false);
  station.start({"csms_connection_manager", "listener_loop"});
  station.cs.accept();
  for (auto _ : state) {
    station.cs.round_trip(CALL_TEXT);
  }
}

void BM_DrainOfQueuedCalls(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Station station(true);
    dcf::ocpp16::OutboundMsgHandler queue(RedisPair::get().persistent_socket());
    for (int i = 0; i < count; ++i) {
      queue.enqueue(dcf::ocpp::v16::call::AuthorizePayload("TAG-" + std::to_string(i)));
    }
    station.start({"handle_boot_notification", "csms_connection_manager", "listener_loop"});
    station.wait_until_registered();
    // The round trip of one call alone, for the floor.
    const auto bare_start = std::chrono::steady_clock::now();
    std::future<void> bare = asio::co_spawn(
        station.loop.io,
        [&]() -> asio::awaitable<void> {
          auto calling = station.cp->call(dcf::ocpp::v16::call::AuthorizePayload("T"));
          co_await std::move(calling);
        },
        asio::use_future);
    bare.get();
    const double round_trip =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - bare_start).count();
    const auto drain_start = std::chrono::steady_clock::now();
    station.start({"outbound_message_loop"});
    while (!queue.is_queue_empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double drained =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - drain_start).count();
    state.counters["per_s"] = count / drained;
    state.counters["floor_per_s"] = 1.0 / (0.5 + round_trip);
  }
}

void BM_ProcessCall(benchmark::State& state) {
  Station station(true);
  station.start({"handle_boot_notification", "csms_connection_manager", "listener_loop",
                 "outbound_message_loop"});
  station.wait_until_registered();
  const bool queued = state.range(0) == 1;
  for (auto _ : state) {
    std::future<void> done = asio::co_spawn(
        station.loop.io,
        [&]() -> asio::awaitable<void> {
          if (queued) {
            auto calling = station.cp->message_broker->process_call(
                dcf::ocpp::v16::call::AuthorizePayload("TAG-1"));
            auto result = co_await std::move(calling);
            benchmark::DoNotOptimize(result);
          } else {
            auto calling = station.cp->call(dcf::ocpp::v16::call::AuthorizePayload("TAG-1"));
            auto result = co_await std::move(calling);
            benchmark::DoNotOptimize(result);
          }
        },
        asio::use_future);
    done.get();
  }
}

// The Core requests measured against their floor.
void BM_AuthorizeAcceptedInTheLocalList(benchmark::State& state) {
  Station station(true);
  station.start({"handle_boot_notification", "csms_connection_manager", "listener_loop"});
  station.wait_until_registered();
  dcf::ocpp16::LocalAuthListHandler& list = *station.cp->local_auth_list_mgmt->local_list_manager;
  list.set_auth_list_item(
      "TAG-1", {dcf::ocpp16::IdTagInfo(dcf::ocpp16::AuthorizationStatus::accepted, std::nullopt,
                                       "2099-01-01T00:00:00Z"),
                "2024-05-01T12:00:00Z"});
  redisContext* bare = redisConnectUnix(RedisPair::get().persistent_socket().c_str());
  asio::io_context caller;  // the loop a card read runs the authorisation on
  bool accepted = false;
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state,
      [&] {
        auto* reply = static_cast<redisReply*>(redisCommand(
            bare, "HGET %s %s", dcf::ocpp16::LocalAuthListHandler::QUEUE_NAME.data(), "TAG-1"));
        benchmark::DoNotOptimize(
            dcf::toolbox::parse_json(std::string_view(reply->str, reply->len)));
        freeReplyObject(reply);
      },
      [&] {
        caller.restart();
        asio::co_spawn(caller, station.cp->core->authorize("TAG-1"),
                       [&](std::exception_ptr, bool result) { accepted = result; });
        caller.run();
      });
  redisFree(bare);
  if (!accepted) {
    state.SkipWithError("the tag was not accepted");
  }
  state.counters["overhead_ratio"] = times.ratio();
  state.counters["bare_ns"] = times.bare_ns_per(state.iterations());
}

// The broker's own pauses are in it: the sender looks at the queue every 0.5 s and the caller
// polls for the answer once a second.
void BM_HeartbeatCallToAnswer(benchmark::State& state) {
  Station station(true);
  station.start({"handle_boot_notification", "csms_connection_manager", "listener_loop",
                 "outbound_message_loop"});
  station.wait_until_registered();
  for (auto _ : state) {
    asio::co_spawn(station.loop.io, station.cp->core->send_heartbeat(), asio::use_future).get();
  }
  if (static_cast<benchmark::IterationCount>(station.ca.calls_of("set_time").size()) <
      1 + state.iterations()) {
    state.SkipWithError("a Heartbeat answer did not set the clock");
  }
}

std::string get_configuration_of_every_key() {
  return R"([2,"gc-1","GetConfiguration",{}])";
}

std::string send_local_list_of_200_tags() {
  dcf::toolbox::Json entries = dcf::toolbox::Json::array();
  for (int i = 0; i < 200; ++i) {
    entries.push_back(
        {{"idTag", "TAG-" + std::to_string(i)},
         {"idTagInfo", {{"status", "Accepted"}, {"expiryDate", "2030-01-01T00:00:00Z"}}}});
  }
  const dcf::toolbox::Json payload = {
      {"listVersion", 1}, {"updateType", "Full"}, {"localAuthorizationList", entries}};
  return dcf::toolbox::dump_json_compact(
      dcf::toolbox::Json::array({2, "sl-1", "SendLocalList", payload}));
}

std::string get_configuration_of_one_key() {
  return R"([2,"gc-2","GetConfiguration",{"key":["HeartbeatInterval"]}])";
}

std::string remote_start_on_connector_1() {
  return R"([2,"rs-1","RemoteStartTransaction",{"connectorId":1,"idTag":"TAG-1"}])";
}

// The station's request routed and answered by its profile.
void BM_CoreRequest(benchmark::State& state, std::string (*request)()) {
  const std::string text = request();
  Station station(false);
  // A remote start's follow-up ends at the charger's refusal, so no wait piles up.
  station.ca.set_start_result(1, false);
  station.start({"csms_connection_manager", "listener_loop"});
  station.cs.accept();
  for (auto _ : state) {
    station.cs.round_trip(text);
  }
}

// The floor: a bare websocket peer that answers the same request with a text of the station's
// answer's size.
void BM_BareReplyOfTheSameSize(benchmark::State& state, std::string (*request)()) {
  const std::string text = request();
  std::string reply;
  {
    Station station(false);
    station.start({"csms_connection_manager", "listener_loop"});
    station.cs.accept();
    reply = station.cs.exchange(text);
  }
  if (!reply.starts_with("[3,")) {
    state.SkipWithError(("the station did not answer with a CallResult: " + reply).c_str());
    return;
  }
  state.counters["answer_bytes"] = static_cast<double>(reply.size());
  CentralSystemEnd cs;
  OcppLoop loop;
  spawn_bare_station(loop.io, cs.port(), reply);
  cs.accept();
  for (auto _ : state) {
    cs.round_trip(text);
  }
}

}  // namespace

BENCHMARK(BM_BareEcho)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnroutedCallToCallError)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reconnections)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrainOfQueuedCalls)->Arg(40)->Iterations(1)->Unit(benchmark::kSecond);
// 0: a bare call of the endpoint, 1: the same request through process_call.
BENCHMARK(BM_AuthorizeAcceptedInTheLocalList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeartbeatCallToAnswer)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessCall)->Arg(0)->Arg(1)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CoreRequest, get_configuration, &get_configuration_of_every_key)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareReplyOfTheSameSize, get_configuration, &get_configuration_of_every_key)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CoreRequest, send_local_list, &send_local_list_of_200_tags)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareReplyOfTheSameSize, send_local_list, &send_local_list_of_200_tags)
    ->Unit(benchmark::kMicrosecond);

namespace {

// Waits for the answering end to read transaction frame number `count`; the moment it read it.
std::chrono::steady_clock::time_point transaction_frame(std::int64_t count) {
  while (g_transaction_frames.load() < count) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(g_last_transaction_frame_at.load()));
}

// Reports the charge on connector 1; the seconds until the central system has read transaction
// frame number `frames + 1`.
double charge_until_frame(Station& station, std::int64_t frames) {
  const auto charging = std::chrono::steady_clock::now();
  station.ca.set_state(1, dcf::ocpp16::ConnectorState::charging);
  return std::chrono::duration<double>(transaction_frame(frames + 1) - charging).count();
}

// From the charger reporting `charging` to the StartTransaction frame at the central system,
// with a wait running on the connector; counter `passes` in units of the wait's 0.5 s pass.
void BM_ChargingToStartTransactionFrame(benchmark::State& state) {
  Station station(true);
  station.start({"handle_boot_notification", "csms_connection_manager", "listener_loop",
                 "outbound_message_loop", "clean_timed_out_calls"});
  station.wait_until_registered();
  std::mt19937 random(7);
  std::uniform_int_distribution<int> phase_ms(0, 499);
  double total_s = 0;
  for (auto _ : state) {
    const std::int64_t frames = g_transaction_frames.load();
    std::future<void> waiting =
        asio::co_spawn(station.loop.io, station.cp->core->_wait_for_transaction_start({1}, "TAG-1"),
                       asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(random)));
    const double took = charge_until_frame(station, frames);
    state.SetIterationTime(took);
    total_s += took;
    waiting.get();
    station.ca.set_state(1, dcf::ocpp16::ConnectorState::available);
    asio::co_spawn(station.loop.io, station.cp->core->stop_transaction(1), asio::use_future).get();
  }
  state.counters["passes"] = total_s / static_cast<double>(state.iterations()) / 0.5;
}

// From the call to the StopTransaction frame at the central system: 0 the floor, a bare enqueue
// and a direct send of the same request; 1 the broker's process_call of it (the sender's path);
// 2 stop_transaction of a cached transaction.
void BM_StopTransactionToFrame(benchmark::State& state) {
  Station station(true);
  station.start({"handle_boot_notification", "csms_connection_manager", "listener_loop",
                 "outbound_message_loop", "clean_timed_out_calls"});
  station.wait_until_registered();
  const dcf::ocpp::v16::call::StopTransactionPayload request(
      0, "2024-05-01T12:00:00Z", 5, dcf::ocpp::v16::Reason::local, "TAG-1",
      dcf::toolbox::Json::array({{{"timestamp", "2024-05-01T12:00:00Z"},
                                  {"sampled_value", dcf::toolbox::Json::array()}}}));
  dcf::redis_utils::RedisInterface scratch(RedisPair::get().persistent_socket());
  std::mt19937 random(7);
  std::uniform_int_distribution<int> phase_ms(0, 499);
  for (auto _ : state) {
    state.PauseTiming();
    station.cp->tc->add_transaction(1, 5, "TAG-1");
    const std::int64_t frames = g_transaction_frames.load();
    // Any moment of the sender's pause between two looks at the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(random)));
    state.ResumeTiming();
    const auto called = std::chrono::steady_clock::now();
    std::future<void> done = asio::co_spawn(
        station.loop.io,
        [&]() -> asio::awaitable<void> {
          if (state.range(0) == 0) {
            // The queue write without the queue: one HSET of the request's text.
            scratch.hset("bench:enqueued", "1",
                         dcf::toolbox::Json(dcf::toolbox::dump_json(request.to_field_dict())));
            auto calling = station.cp->call(request);
            auto result = co_await std::move(calling);
            benchmark::DoNotOptimize(result);
          } else if (state.range(0) == 1) {
            auto calling = station.cp->message_broker->process_call(request, 1);
            auto result = co_await std::move(calling);
            benchmark::DoNotOptimize(result);
          } else {
            auto stopping = station.cp->core->stop_transaction(1);
            auto result = co_await std::move(stopping);
            benchmark::DoNotOptimize(result);
          }
        },
        asio::use_future);
    const auto framed = transaction_frame(frames + 1);
    state.SetIterationTime(std::chrono::duration<double>(framed - called).count());
    state.PauseTiming();
    done.get();
    if (state.range(0) != 2) {
      station.cp->tc->remove_transaction(1);
    }
    state.ResumeTiming();
  }
}

// A card read to the StartTransaction frame: from the charger reporting the charge that the
// read's start waits for to the frame at the central system; counter `passes` in units of the
// wait's 0.5 s pass.
void BM_CardReadToStartTransaction(benchmark::State& state) {
  Station station(true);
  auto ocpp_loop = std::make_shared<dcf::ocpp16::OcppLoop>(station.loop.io);
  dcf::ocpp16::OCPPAdapter::instance().set_ocpp_event_loop(ocpp_loop);
  station.start({"handle_boot_notification", "csms_connection_manager", "listener_loop",
                 "outbound_message_loop", "clean_timed_out_calls"});
  station.wait_until_registered();
  double total_s = 0;
  for (auto _ : state) {
    station.ca.set_state(1, dcf::ocpp16::ConnectorState::available);
    station.ca.clear_calls();
    const std::int64_t frames = g_transaction_frames.load();
    std::thread reader([&] { station.ca.read_card({{"tag_id", "BENCH-1"}}); });
    station.ca.wait_for_calls("start_transaction", 1, std::chrono::seconds(60));
    const double took = charge_until_frame(station, frames);
    state.SetIterationTime(took);
    total_s += took;
    reader.join();
    asio::co_spawn(station.loop.io, station.cp->core->stop_transaction(1), asio::use_future).get();
  }
  state.counters["passes"] = total_s / static_cast<double>(state.iterations()) / 0.5;
  ocpp_loop->close();
  dcf::ocpp16::OCPPAdapter::instance().set_ocpp_event_loop(nullptr);
}

}  // namespace

BENCHMARK(BM_ChargingToStartTransactionFrame)
    ->Iterations(12)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopTransactionToFrame)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(24)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CoreRequest, get_configuration_one_key, &get_configuration_of_one_key)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CoreRequest, remote_start, &remote_start_on_connector_1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CardReadToStartTransaction)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
