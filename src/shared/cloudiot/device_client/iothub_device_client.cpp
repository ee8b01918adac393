#include "cloudiot/device_client/iothub_device_client.hpp"

#include <MQTTAsync.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "cloudiot/device_client/callback_contexts.hpp"
#include "cloudiot/device_client/connection_string.hpp"
#include "cloudiot/device_client/incoming.hpp"
#include "cloudiot/hub_protocol/crypto_state.hpp"
#include "cloudiot/hub_protocol/paho_message.hpp"
#include "cloudiot/hub_protocol/sas_token.hpp"
#include "cloudiot/hub_protocol/topics.hpp"
#include "log/log_handler.hpp"
#include "log/logger.hpp"
#include "platform/clock.hpp"
#include "platform/sim/hub_endpoint.hpp"

namespace dcf::cloudiot::device_client {

namespace {

namespace asio = boost::asio;
namespace hp = cloudiot::hub_protocol;

// Before main, so before any client or access token uses the crypto library.
[[maybe_unused]] const bool crypto_state_kept = hp::keep_crypto_state_to_the_end();

// The system's trust store (Debian's ca-certificates).
constexpr const char* SYSTEM_CA_FILE = "/etc/ssl/certs/ca-certificates.crt";
// A token is renewed when this share of its life has passed.
constexpr double RENEW_AT = 0.9;
// The longest topic shown in a log line.
constexpr std::size_t SHOWN_TOPIC = 200;

std::int64_t now_s() {
  return std::chrono::floor<std::chrono::seconds>(platform::clock().system_now())
      .time_since_epoch()
      .count();
}

std::string shown(std::string_view topic) {
  return std::string(topic.substr(0, SHOWN_TOPIC));
}

// A one-shot result that a coroutine of the loop waits for, with a deadline.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  void finish(std::exception_ptr failure = nullptr) {
    if (done) {
      return;
    }
    done = true;
    error = std::move(failure);
    timer.cancel();
  }
  asio::steady_timer timer;
  bool done = false;
  std::exception_ptr error;
};

// Waits for `w`; the deadline's error when it passed first. A cancelled caller ends with
// operation_aborted.
template <typename DeadlineError>
asio::awaitable<void> wait(std::shared_ptr<Waiter> w, std::chrono::milliseconds deadline,
                           DeadlineError on_deadline) {
  if (!w->done) {
    w->timer.expires_after(deadline);
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (!w->done) {
    throw on_deadline();
  }
  if (w->error) {
    std::rethrow_exception(w->error);
  }
}

std::string paho_error(int code) {
  const char* text = MQTTAsync_strerror(code);
  return text != nullptr ? text : "error " + std::to_string(code);
}

// A failure as the library reports it: a refused CONNECT by its return code, otherwise its text.
std::string failure_text(const MQTTAsync_failureData* data) {
  if (data == nullptr) {
    return "unknown failure";
  }
  switch (data->code) {
    case 1:
      return "refused: unacceptable protocol version";
    case 2:
      return "refused: identifier rejected";
    case 3:
      return "refused: server unavailable";
    case 4:
      return "refused: bad user name or password";
    case 5:
      return "refused: not authorised";
    default:
      break;
  }
  return data->message != nullptr ? data->message : paho_error(data->code);
}

// Why `host` does not resolve to an address (the resolver's own words); none when it does, or
// when the resolver failed for a reason that says nothing of the name.
std::optional<std::string> unresolvable(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc == 0) {
    ::freeaddrinfo(found);
    return std::nullopt;
  }
  if (rc == EAI_NONAME || rc == EAI_AGAIN || rc == EAI_FAIL || rc == EAI_NODATA) {
    return std::string(::gai_strerror(rc));
  }
  return std::nullopt;
}

}  // namespace

// What the library's threads may touch: immutable settings and the way to the loop. The loop side
// is reached only through a weak pointer.
struct Link {
  std::weak_ptr<IoTHubDeviceClient::Core> core;
  asio::any_io_executor ex;
  std::string host_name;
  std::string connect_host;  // the host the client connects to (the hub, or its stand-in)
  std::string device_id;
  std::string key;
  int ttl;
};

// One asynchronous library call, named for the loop: the kind of waiter and its key.
struct Call {
  enum class Kind { none, connect, subscribe, publish, disconnect } kind;
  std::uint64_t id;
};

// What a context of the library's callbacks stands for: a client's link and, for the outcome of
// one call, that call (Kind::none for the client's own callbacks).
struct Target {
  std::shared_ptr<const Link> link;
  Call call;
};

namespace {

// Built before main, while the process has one thread.
CallbackContexts<Target>& contexts() {
  static auto* table = new CallbackContexts<Target>;  // never freed: library threads may use it
  return *table;
}
[[maybe_unused]] const bool kEarlyContexts = (contexts(), true);

}  // namespace

struct IoTHubDeviceClient::Core : std::enable_shared_from_this<Core> {
  Core(ConnectionString settings, const ClientOptions& opts, const ClientDeadlines& d)
      : cs(std::move(settings)),
        options(opts),
        deadlines(d),
        logger(log::LogHandler::instance().get_logger("IoTHubDeviceClient")) {}

  ~Core() { destroy_client(); }

  // --- loop side ---

  void bind(const asio::any_io_executor& executor);
  void make_client();
  // Destroys the library's client, if any, and with it every pending call and the library's own
  // reconnecting; no callback of it acts after this.
  void destroy_client();
  void drop_failed_client();
  std::string fresh_token() const {
    return hp::make_sas_token(hp::token_resource(cs.host_name, cs.device_id), cs.shared_access_key,
                              now_s() + static_cast<std::int64_t>(options.sastoken_ttl));
  }
  asio::awaitable<void> connect_once();
  asio::awaitable<void> end_connection();
  asio::awaitable<void> subscribe();
  asio::awaitable<void> publish(const std::string& topic, const std::string& payload, int qos,
                                const char* what);
  void start_renewal();
  asio::awaitable<void> renew();
  void on_connected_again();
  void on_lost();
  // Sets the flag and tells the hook of a change.
  void set_connected(bool up);
  void on_message(const std::string& topic, const std::string& payload);
  void finish(Call::Kind kind, std::uint64_t id, std::exception_ptr failure);
  void require_connected() const {
    if (!ex || !connected.load()) {
      throw ConnectionError("Not connected to the IoT hub");
    }
  }
  std::shared_ptr<Waiter> waiter(std::map<std::uint64_t, std::shared_ptr<Waiter>>& table,
                                 std::uint64_t& id) {
    id = next_id++;
    auto w = std::make_shared<Waiter>(*ex);
    table[id] = w;
    return w;
  }
  // The context of one library call of the present client, until its outcome reached the loop or
  // the client is destroyed.
  void* call(Call::Kind kind, std::uint64_t id) {
    void* context = contexts().add(Target{link, Call{kind, id}});
    calls.insert(context);
    return context;
  }
  void release(void* context) {
    contexts().remove(context);
    calls.erase(context);
  }
  std::map<std::uint64_t, std::shared_ptr<Waiter>>& table_of(Call::Kind kind) {
    return kind == Call::Kind::connect     ? connects
           : kind == Call::Kind::subscribe ? subscriptions
           : kind == Call::Kind::publish   ? publishes
                                           : disconnects;
  }
  // One library call started by `start` (given the call's context) and awaited with the
  // deadline: the library's refusal code when it would not start it, else success.
  template <typename Start, typename OnDeadline>
  asio::awaitable<int> run_call(Call::Kind kind, std::chrono::milliseconds deadline, Start start,
                                OnDeadline on_deadline) {
    auto& table = table_of(kind);
    std::uint64_t id = 0;
    auto w = waiter(table, id);
    void* context = call(kind, id);
    const int rc = start(context);
    if (rc != MQTTASYNC_SUCCESS) {
      release(context);
      table.erase(id);
      co_return rc;
    }
    try {
      co_await wait(w, deadline, on_deadline);
    } catch (...) {
      table.erase(id);
      throw;
    }
    table.erase(id);
    co_return MQTTASYNC_SUCCESS;
  }

  // --- library callbacks (the library's threads) ---

  static MQTTAsync_responseOptions response_options(void* context) {
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = &Core::on_success;
    opts.onFailure = &Core::on_failure;
    opts.context = context;
    return opts;
  }
  static void on_success(void* context, MQTTAsync_successData* data);
  static void on_failure(void* context, MQTTAsync_failureData* data);
  static void connected_cb(void* context, char* cause);
  static void lost_cb(void* context, char* cause);
  static int arrived_cb(void* context, char* topic, int topic_len, MQTTAsync_message* message);
  static int update_connect_cb(void* context, MQTTAsync_connectData* data);

  const ConnectionString cs;
  const ClientOptions options;
  const ClientDeadlines deadlines;
  log::Logger& logger;
  std::atomic<bool> connected{false};

  // Everything below is the loop's.
  std::optional<asio::any_io_executor> ex;
  pid_t owner_pid = 0;
  std::shared_ptr<const Link> link;
  void* link_context = nullptr;  // of the client's own callbacks
  MQTTAsync client = nullptr;
  std::string ca_file;  // the trust store of the client's peer
  bool connecting = false;
  // The library client makes a lost connection again by itself: it had one, and no disconnect of
  // ours ended it.
  bool library_reconnects = false;
  bool wanted = false;  // connected by the caller and not disconnected since
  MethodHandler handler;
  ConnectionHook connection_hook;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> connects;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> subscriptions;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> publishes;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> disconnects;
  std::map<std::string, std::shared_ptr<Waiter>> twin_requests;
  std::uint64_t next_rid = 1;
  std::unique_ptr<asio::steady_timer> renewal;
  std::set<void*> calls;  // the contexts of the present client's pending calls
};

// --- library callbacks: hand everything to the loop ---

namespace {

// Runs `act` on the loop with the client, unless the client is gone or has made a new library
// client since (what the old one still reported meanwhile is no concern of the new one).
template <typename Act>
void on_loop(const Target& t, Act act) {
  asio::post(t.link->ex, [core = t.link->core, link = t.link, act = std::move(act)]() mutable {
    if (auto c = core.lock(); c && c->link == link) {
      act(*c);
    }
  });
}

}  // namespace

// A call has one outcome: the first the library reports leaves the table with it, and a later
// report of the same call (a connect the library retried by itself) finds nothing.
void IoTHubDeviceClient::Core::on_success(void* context, MQTTAsync_successData*) {
  contexts().take(context, [context](const Target& t) {
    on_loop(t, [context, call = t.call](Core& c) {
      c.calls.erase(context);
      c.finish(call.kind, call.id, nullptr);
    });
  });
}

void IoTHubDeviceClient::Core::on_failure(void* context, MQTTAsync_failureData* data) {
  std::optional<Target> failed;
  contexts().take(context, [&failed](const Target& t) { failed = t; });
  if (!failed) {
    return;
  }
  // The library words a connect to a name that does not resolve as a bare failure, like others:
  // the name is looked up again to tell it (here, on the library's thread, off the table's lock).
  std::exception_ptr error;
  const bool bare = data == nullptr || data->message == nullptr;
  if (failed->call.kind == Call::Kind::connect && bare) {
    if (const auto reason = unresolvable(failed->link->connect_host)) {
      error = std::make_exception_ptr(HubNameNotResolved(failed->link->connect_host, *reason));
    }
  }
  if (!error) {
    error = std::make_exception_ptr(ConnectionError("IoT hub: " + failure_text(data)));
  }
  on_loop(*failed, [context, call = failed->call, error](Core& c) {
    c.calls.erase(context);
    // The library may fail the call before it tells of the lost connection: the caller who
    // sees the failure must already see the client disconnected.
    if (c.client != nullptr && MQTTAsync_isConnected(c.client) == 0) {
      c.on_lost();
    }
    c.finish(call.kind, call.id, error);
  });
}

void IoTHubDeviceClient::Core::connected_cb(void* context, char*) {
  contexts().use(context,
                 [](const Target& t) { on_loop(t, [](Core& c) { c.on_connected_again(); }); });
}

void IoTHubDeviceClient::Core::lost_cb(void* context, char*) {
  contexts().use(context, [](const Target& t) { on_loop(t, [](Core& c) { c.on_lost(); }); });
}

int IoTHubDeviceClient::Core::arrived_cb(void* context, char* topic, int topic_len,
                                         MQTTAsync_message* message) {
  auto received = hp::take_message(topic, topic_len, message);
  contexts().use(context, [&received](const Target& t) {
    on_loop(t, [received = std::move(received)](Core& c) {
      c.on_message(received.topic, received.payload);
    });
  });
  return 1;
}

// Before each reconnection of its own the library takes a fresh token from here.
int IoTHubDeviceClient::Core::update_connect_cb(void* context, MQTTAsync_connectData* data) {
  std::shared_ptr<const Link> link;
  contexts().use(context, [&link](const Target& t) { link = t.link; });
  if (!link) {
    return 0;  // the client is being destroyed
  }
  try {
    const std::string token =
        hp::make_sas_token(hp::token_resource(link->host_name, link->device_id), link->key,
                           now_s() + static_cast<std::int64_t>(link->ttl));
    auto* copy = static_cast<char*>(MQTTAsync_malloc(token.size()));
    if (copy == nullptr) {
      return 0;
    }
    std::memcpy(copy, token.data(), token.size());
    data->binarypwd.data = copy;
    data->binarypwd.len = static_cast<int>(token.size());
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}

// --- the loop side ---

void IoTHubDeviceClient::Core::bind(const asio::any_io_executor& executor) {
  if (!ex) {
    ex = executor;
    owner_pid = ::getpid();
    return;
  }
  if (*ex != executor || owner_pid != ::getpid()) {
    throw RuntimeError("The IoT hub client is used outside the loop that connected it");
  }
}

void IoTHubDeviceClient::Core::make_client() {
  if (client != nullptr) {
    return;
  }
  std::string uri;
  std::string ca_file = SYSTEM_CA_FILE;
  const std::string path = options.websockets ? "/$iothub/websocket" : "";
  std::string connect_host = cs.host_name;
  if (const auto endpoint = platform::sim::hub_endpoint(cs.device_id)) {
    uri = std::string(options.websockets ? "wss://" : "ssl://") + endpoint->host + ":" +
          std::to_string(endpoint->port) + path;
    ca_file = endpoint->ca_file;
    connect_host = endpoint->host;
  } else {
    uri = options.websockets ? "wss://" + cs.host_name + ":443" + path
                             : "ssl://" + cs.host_name + ":8883";
  }
  link =
      std::make_shared<const Link>(Link{weak_from_this(), *ex, cs.host_name, connect_host,
                                        cs.device_id, cs.shared_access_key, options.sastoken_ttl});
  link_context = contexts().add(Target{link, Call{Call::Kind::none, 0}});
  MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
  create.MQTTVersion = MQTTVERSION_3_1_1;
  create.sendWhileDisconnected = 0;
  const int rc = MQTTAsync_createWithOptions(&client, uri.c_str(), cs.device_id.c_str(),
                                             MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create);
  if (rc != MQTTASYNC_SUCCESS) {
    client = nullptr;
    destroy_client();
    throw ConnectionError("IoT hub: cannot make the client: " + paho_error(rc));
  }
  MQTTAsync_setCallbacks(client, link_context, &Core::lost_cb, &Core::arrived_cb, nullptr);
  MQTTAsync_setConnected(client, link_context, &Core::connected_cb);
  MQTTAsync_setUpdateConnectOptions(client, link_context, &Core::update_connect_cb);
  this->ca_file = ca_file;
}

// A hub that could not be reached, refused or did not answer in time. A client that never had a
// connection goes with its attempt, so that the library neither retries it by itself nor
// completes it late: the caller tries again after its pause with a fresh one. One whose lost
// connection the library is making again stays, and goes on with that.
void IoTHubDeviceClient::Core::drop_failed_client() {
  if (!library_reconnects) {
    destroy_client();
  }
}

void IoTHubDeviceClient::Core::destroy_client() {
  if (client != nullptr) {
    MQTTAsync_destroy(&client);
    client = nullptr;
  }
  for (void* context : calls) {
    contexts().remove(context);
  }
  calls.clear();
  library_reconnects = false;
  if (link_context != nullptr) {
    contexts().remove(link_context);
    link_context = nullptr;
  }
  link.reset();
}

asio::awaitable<void> IoTHubDeviceClient::Core::connect_once() {
  make_client();
  const std::string user = hp::device_user_name(cs.host_name, cs.device_id);
  const std::string token = fresh_token();
  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  ssl.trustStore = ca_file.c_str();
  ssl.enableServerCertAuth = 1;
  ssl.verify = 1;  // the host name too
  ssl.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
  opts.ssl = &ssl;
  opts.MQTTVersion = MQTTVERSION_3_1_1;
  opts.keepAliveInterval = options.keep_alive;
  opts.cleansession = 1;
  opts.username = user.c_str();
  opts.password = token.c_str();
  // The library's own limit only backs up the deadline of the loop.
  opts.connectTimeout = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(deadlines.connect).count() + 5);
  opts.automaticReconnect = options.connection_retry ? 1 : 0;
  opts.minRetryInterval = options.connection_retry_interval;
  opts.maxRetryInterval = options.connection_retry_interval;
  opts.onSuccess = &Core::on_success;
  opts.onFailure = &Core::on_failure;
  std::uint64_t id = 0;
  auto w = waiter(connects, id);
  opts.context = call(Call::Kind::connect, id);
  const int rc = MQTTAsync_connect(client, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    connects.erase(id);
    drop_failed_client();
    throw ConnectionError("IoT hub: cannot connect: " + paho_error(rc));
  }
  connecting = true;
  try {
    co_await wait(w, deadlines.connect,
                  [] { return ConnectTimeoutError("The connection to the IoT hub timed out"); });
  } catch (...) {
    connecting = false;
    connects.erase(id);
    drop_failed_client();
    throw;
  }
  connects.erase(id);
  std::exception_ptr failure;
  try {
    co_await subscribe();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A connection without its subscriptions would miss what the hub sends: not kept.
    try {
      co_await end_connection();
    } catch (const std::exception&) {
    }
    connecting = false;
    destroy_client();
    std::rethrow_exception(failure);
  }
  connecting = false;
  library_reconnects = options.connection_retry;
  set_connected(true);
  logger.info("Connected to the IoT hub as device " + cs.device_id);
  start_renewal();
}

asio::awaitable<void> IoTHubDeviceClient::Core::end_connection() {
  set_connected(false);
  library_reconnects = false;
  // A refusal means no connection to end.
  co_await run_call(
      Call::Kind::disconnect, deadlines.operation,
      [this](void* context) {
        MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
        // No wait for messages still unacknowledged: their senders have given up on them (a
        // backlog message stays queued and goes again), and a hub that holds them back would
        // hold the disconnect, and with it the cloud thread's stop, for the whole deadline.
        opts.timeout = 0;
        opts.onSuccess = &Core::on_success;
        opts.onFailure = &Core::on_failure;
        opts.context = context;
        return MQTTAsync_disconnect(client, &opts);
      },
      [] { return TimeoutError("IoT hub: the disconnect did not complete in time"); });
}

asio::awaitable<void> IoTHubDeviceClient::Core::subscribe() {
  static const char* const TOPICS[] = {hp::METHOD_REQUESTS.data(), hp::TWIN_RESPONSES.data()};
  const int rc = co_await run_call(
      Call::Kind::subscribe, deadlines.operation,
      [this](void* context) {
        int qos[2] = {0, 0};
        MQTTAsync_responseOptions opts = response_options(context);
        return MQTTAsync_subscribeMany(client, 2, const_cast<char* const*>(TOPICS), qos, &opts);
      },
      [] { return TimeoutError("The IoT hub did not confirm the subscriptions"); });
  if (rc != MQTTASYNC_SUCCESS) {
    throw ConnectionError("IoT hub: cannot subscribe: " + paho_error(rc));
  }
}

asio::awaitable<void> IoTHubDeviceClient::Core::publish(const std::string& topic,
                                                        const std::string& payload, int qos,
                                                        const char* what) {
  const int rc = co_await run_call(
      Call::Kind::publish, deadlines.operation,
      [&](void* context) {
        MQTTAsync_responseOptions opts = response_options(context);
        return MQTTAsync_send(client, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), qos, 0, &opts);
      },
      [what] {
        return TimeoutError(std::string("IoT hub: no acknowledgement of the ") + what + " in time");
      });
  if (rc != MQTTASYNC_SUCCESS) {
    throw ConnectionError(std::string("IoT hub: the ") + what + " was refused: " + paho_error(rc));
  }
}

void IoTHubDeviceClient::Core::finish(Call::Kind kind, std::uint64_t id,
                                      std::exception_ptr failure) {
  auto& table = table_of(kind);
  const auto found = table.find(id);
  if (found != table.end()) {
    found->second->finish(std::move(failure));
  }
}

void IoTHubDeviceClient::Core::start_renewal() {
  if (!renewal) {
    renewal = std::make_unique<asio::steady_timer>(*ex);
  }
  renewal->expires_after(std::chrono::milliseconds(
      static_cast<std::int64_t>(options.sastoken_ttl * RENEW_AT * 1000.0)));
  renewal->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || !self->wanted || self->connecting) {
      return;
    }
    asio::co_spawn(*self->ex, self->renew(), [weak](std::exception_ptr) {});
  });
}

// A new connection with a fresh token before the current one runs out; while the hub cannot be
// reached, tried again at the retry interval until it is, or until the caller disconnects.
asio::awaitable<void> IoTHubDeviceClient::Core::renew() {
  auto self = shared_from_this();
  logger.info("Renewing the IoT hub connection before its token expires");
  try {
    co_await end_connection();
  } catch (const std::exception& e) {
    logger.warning(std::string("Ending the IoT hub connection failed: ") + e.what());
  }
  asio::steady_timer pause(*ex);
  while (wanted && !connecting && !connected) {
    try {
      co_await connect_once();
      co_return;
    } catch (const boost::system::system_error&) {
      co_return;  // cancelled
    } catch (const std::exception& e) {
      logger.warning(std::string("Renewing the IoT hub connection failed: ") + e.what());
    }
    pause.expires_after(std::chrono::seconds(options.connection_retry_interval));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// The library made a lost connection again: subscribe anew (the session was clean).
void IoTHubDeviceClient::Core::on_connected_again() {
  if (connecting || !wanted) {
    return;  // a connect of ours, which subscribes itself
  }
  asio::co_spawn(
      *ex,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        self->connecting = true;
        try {
          co_await self->subscribe();
          self->set_connected(true);
          self->logger.info("Reconnected to the IoT hub as device " + self->cs.device_id);
          self->start_renewal();
        } catch (const std::exception& e) {
          self->logger.warning(std::string("Subscribing after a reconnection failed: ") + e.what());
        }
        self->connecting = false;
      },
      [](std::exception_ptr) {});
}

void IoTHubDeviceClient::Core::set_connected(bool up) {
  if (connected.exchange(up) != up && connection_hook) {
    connection_hook(up);
  }
}

void IoTHubDeviceClient::Core::on_lost() {
  const bool was = connected.load();
  set_connected(false);
  if (was) {
    logger.warning("Connection to the IoT hub lost (device " + cs.device_id + ")");
  }
  const auto lost = std::make_exception_ptr(ConnectionError("The IoT hub connection was lost"));
  for (auto& [id, w] : publishes) {
    w->finish(lost);
  }
  for (auto& [id, w] : subscriptions) {
    w->finish(lost);
  }
  for (auto& [rid, w] : twin_requests) {
    w->finish(lost);
  }
}

void IoTHubDeviceClient::Core::on_message(const std::string& topic, const std::string& payload) {
  Incoming incoming = read_incoming(topic, payload);
  if (auto* request = std::get_if<MethodRequest>(&incoming)) {
    if (!handler) {
      logger.warning("Direct method " + request->name + " dropped: no handler installed");
      return;
    }
    asio::co_spawn(*ex, handler(std::move(*request)), [log = &logger](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (...) {
          log->exception("The direct-method handler failed");
        }
      }
    });
    return;
  }
  if (const auto* answer = std::get_if<TwinAnswer>(&incoming)) {
    const auto found = twin_requests.find(answer->request_id);
    if (found == twin_requests.end()) {
      logger.warning("Twin answer to no request dropped: " + shown(topic));
      return;
    }
    if (answer->status >= 200 && answer->status < 300) {
      found->second->finish();
    } else {
      found->second->finish(std::make_exception_ptr(TwinPatchError(answer->status)));
    }
    return;
  }
  logger.warning("Unexpected message dropped: " + shown(topic));
}

// --- the client ---

IoTHubDeviceClient::IoTHubDeviceClient(std::shared_ptr<Core> core) : _core(std::move(core)) {}

IoTHubDeviceClient::~IoTHubDeviceClient() {
  if (_core->renewal) {
    _core->renewal->cancel();
  }
  _core->wanted = false;
  if (_core->client != nullptr && MQTTAsync_isConnected(_core->client) != 0) {
    MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
    opts.timeout = 0;
    MQTTAsync_disconnect(_core->client, &opts);
  }
}

std::unique_ptr<IoTHubDeviceClient> IoTHubDeviceClient::create_from_connection_string(
    std::string_view connection_string, const ClientOptions& options,
    const ClientDeadlines& deadlines) {
  if (options.auto_connect) {
    throw ValueError("The IoT hub client connects only when asked (auto_connect false)");
  }
  auto core =
      std::make_shared<Core>(parse_connection_string(connection_string), options, deadlines);
  return std::unique_ptr<IoTHubDeviceClient>(new IoTHubDeviceClient(std::move(core)));
}

const std::string& IoTHubDeviceClient::device_id() const {
  return _core->cs.device_id;
}

bool IoTHubDeviceClient::connected() const {
  return _core->connected.load();
}

asio::awaitable<void> IoTHubDeviceClient::connect() {
  auto core = _core;
  core->bind(co_await asio::this_coro::executor);
  if (!core->cs.complete()) {
    throw ConnectionError(
        "The IoT hub client is not configured: host name, device id and key are all needed");
  }
  if (core->connected || core->connecting) {
    co_return;
  }
  core->wanted = true;
  co_await core->connect_once();
}

asio::awaitable<void> IoTHubDeviceClient::disconnect() {
  auto core = _core;
  core->bind(co_await asio::this_coro::executor);
  core->wanted = false;
  if (core->renewal) {
    core->renewal->cancel();
  }
  if (core->client == nullptr) {
    co_return;
  }
  co_await core->end_connection();
  core->logger.info("Disconnected from the IoT hub (device " + core->cs.device_id + ")");
}

void IoTHubDeviceClient::set_on_method_request_received(MethodHandler handler) {
  _core->handler = std::move(handler);
}

void IoTHubDeviceClient::set_on_connection_changed(ConnectionHook hook) {
  _core->connection_hook = std::move(hook);
}

asio::awaitable<void> IoTHubDeviceClient::send_message(Message message) {
  auto core = _core;
  core->bind(co_await asio::this_coro::executor);
  core->require_connected();
  hp::Properties properties;
  if (!message.message_id.empty()) {
    properties.emplace_back(hp::MESSAGE_ID, message.message_id);
  }
  for (auto& p : message.custom_properties) {
    properties.push_back(std::move(p));
  }
  co_await core->publish(hp::events_topic(core->cs.device_id, properties), message.data, 1,
                         "message");
}

asio::awaitable<void> IoTHubDeviceClient::patch_twin_reported_properties(toolbox::Json patch) {
  auto core = _core;
  core->bind(co_await asio::this_coro::executor);
  core->require_connected();
  const std::string rid = std::to_string(core->next_rid++);
  auto w = std::make_shared<Waiter>(*core->ex);
  core->twin_requests[rid] = w;
  try {
    co_await core->publish(hp::twin_patch_topic(rid), toolbox::dump_json(patch), 0,
                           "reported properties");
    co_await wait(w, core->deadlines.operation, [] {
      return TimeoutError("IoT hub: no answer to the reported properties in time");
    });
  } catch (...) {
    core->twin_requests.erase(rid);
    throw;
  }
  core->twin_requests.erase(rid);
}

asio::awaitable<void> IoTHubDeviceClient::send_method_response(MethodResponse response) {
  auto core = _core;
  core->bind(co_await asio::this_coro::executor);
  core->require_connected();
  co_await core->publish(hp::method_response_topic(response.status, response.request_id),
                         toolbox::dump_json(response.payload), 0, "method response");
}

}  // namespace dcf::cloudiot::device_client
