#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloudiot/device_client/iothub_device_client.hpp"
#include "cloudiot/direct_method.hpp"
#include "cloudiot/link_settings.hpp"
#include "cloudiot/link_state.hpp"
#include "cloudiot/method_worker.hpp"
#include "config/handler.hpp"
#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "redis_utils/unix_socket_path.hpp"
#include "task_monitor/task_monitor.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::cloudiot {

class Backlog;
class OneShotHandler;

// The process's cloud-link object: one IoT-hub device client per connector, the reported
// properties last handed out per connector, the direct-method dispatch, the message cap and the
// count of messages sent.
//
// The instance is built in the supervisor before the charging processes are forked; they inherit
// it and only queue. Its construction reads the connection strings and connects nothing. The
// device clients and the direct-method worker exist only while the cloud thread runs: it opens
// the link on its loop before its tasks and closes it in its clean-up (the clients' library owns
// threads, which a forked copy must never hold). Everything else of the link runs on that loop.
class CloudIoTHandler : public toolbox::Singleton<CloudIoTHandler> {
 public:
  using MethodTable = std::map<std::string, std::shared_ptr<DirectMethod>>;
  using DeviceClient = device_client::IoTHubDeviceClient;

  // The six options of every device client.
  static constexpr device_client::ClientOptions CLIENT_OPTIONS{.websockets = true,
                                                               .keep_alive = 60,
                                                               .auto_connect = false,
                                                               .connection_retry = true,
                                                               .connection_retry_interval = 15,
                                                               .sastoken_ttl = 90000};

  // Stores the cap unchanged, without checks (nothing: no cap); it applies at once, also to an
  // instance built earlier.
  static void setup(std::optional<std::int64_t> max_messages);
  // Stores the handler under the name; a name already present is replaced.
  static void add_direct_method(const std::string& method_name,
                                std::shared_ptr<DirectMethod> method);
  static const MethodTable& methods() { return _methods; }
  // The link's pauses, deadlines and worker queue; set before the cloud thread starts.
  static void set_settings(const LinkSettings& settings);
  static const LinkSettings& settings() { return _settings; }
  // The volatile server that keeps the link's state, before the first instance; the station's
  // by default.
  static void configure(std::string volatile_sock);

  // Messages whose send reported success since the instance was built; raised by exactly one
  // per such send, never lowered.
  std::int64_t messages_sent() const { return _messages_sent; }
  void count_sent() { ++_messages_sent; }
  // The cap; nothing (positive infinity) until setup.
  std::optional<std::int64_t> max_messages() const { return _max_messages; }
  // The cap as the log lines show it: the number, or "inf".
  std::string max_messages_text() const;
  int n_conns() const { return _n_conns; }

  // True when every connector's client is connected (also with no connector), as the cloud
  // thread last recorded it in the volatile store: the same answer in every process.
  bool azure_connected() const;
  // The connector's client; dcf::IndexError for an id outside 0 to n_conns - 1,
  // dcf::RuntimeError while the link is not open.
  DeviceClient& get_device_client(int conn_id);
  // Merges a report (name -> text) into the connector's cache and returns the entries that were
  // new or differed (exact comparison), now in the cache. dcf::KeyError for an id without cache.
  toolbox::Json update_reported_pty_cache(int conn_id, const toolbox::Json& reported_properties);

  // On the cloud thread's loop, before its tasks: makes the clients from the connection strings
  // read at construction and starts the direct-method workers. dcf::RuntimeError when open.
  void open_link(const boost::asio::any_io_executor& loop);
  // On the loop, in the clean-up: stops and joins the workers (waiting requests are dropped
  // unanswered; a handler that waits ends its wait) and drops the clients.
  void close_link();
  bool link_open() const { return !_device_client_list.empty() || _worker != nullptr; }

  // Connects every client that is not connected, one connector at a time, and installs its
  // direct-method handler; a failure is logged per connector and never reaches the caller.
  boost::asio::awaitable<void> start_cloud();
  // Disconnects the connected clients; the first failure ends it and reaches the caller.
  boost::asio::awaitable<void> stop_cloud();
  // Answers one direct-method request of the connector's client: "runcommand" with a registered
  // "method" goes to a worker, which runs the handler and sends its answer (a handler that runs
  // apart to a worker of its own); everything else is answered 400 {"result": false, "data":
  // "unknown method"}, a full queue 503, a payload that is no JSON the reader takes 400 with the
  // reader's reason. Errors are logged and answered with nothing.
  boost::asio::awaitable<void> method_request_handler(int conn_id,
                                                      device_client::MethodRequest method_request);

  // The drain loops, one task each on the cloud thread's loop: a pass serves each connector once
  // (at most one message), checking the cap before each connector, then pauses. They end for good
  // at the cap, and otherwise only by cancellation: an error of a step is logged and the next
  // connector served; any other error is logged and the pass tried again after the pause.
  boost::asio::awaitable<void> process_backlog();
  boost::asio::awaitable<void> process_one_shot_commands();
  // One connector step each; every error reaches the loop. The backlog's head is deleted after
  // every send that returned, and stays only when the send raised.
  boost::asio::awaitable<void> _process_connector_backlog(int conn_id);
  boost::asio::awaitable<void> _process_connector_one_shot_commands(int conn_id);

 private:
  friend class toolbox::Singleton<CloudIoTHandler>;
  CloudIoTHandler();

  struct DrainLoop;
  boost::asio::awaitable<void> drain(const DrainLoop& loop);

  std::string _get_connection_string(int conn_id);
  // Told by a client of every change of its connection.
  void on_connection_changed(int conn_id, bool connected);
  // Records every client's state again (the volatile server may have restarted empty).
  void refresh_link_state();
  boost::asio::awaitable<void> send_answer(int conn_id, device_client::MethodResponse response,
                                           std::string request_text);
  // The worker's part of a request: the handler, then the answer handed to the loop.
  void run_handler(const std::shared_ptr<DirectMethod>& method, const toolbox::Json& payload,
                   int conn_id, const device_client::MethodRequest& request,
                   const std::string& request_text);

  // Written on the supervisor's main thread during start-up, before the cloud thread starts.
  inline static std::optional<std::int64_t> _max_messages;
  inline static MethodTable _methods;
  inline static LinkSettings _settings;
  inline static std::string _volatile_sock{redis_utils::UnixSocketPath::volatile_sock};

  log::Logger& _logger;
  task_monitor::TaskMonitor _monitor;
  config::ConfigHandler& _ch;
  Backlog& _backlog;
  OneShotHandler& _one_shot_handler;
  int _n_conns;
  // One per connector; the loop's alone.
  std::vector<toolbox::Json> _reported_properties_cache;
  std::vector<std::string> _connection_strings;  // secret: never logged
  redis_utils::RedisInterface _ri;               // the volatile server, for report requests
  LinkState _link_state;
  // While the link is open: one per connector, index = connector id; the loop's alone.
  std::vector<std::unique_ptr<DeviceClient>> _device_client_list;
  std::unique_ptr<MethodWorker> _worker;
  // The handlers that run apart (an update's download and installation), so that a long one
  // holds no other command.
  std::unique_ptr<MethodWorker> _apart_worker;
  std::optional<boost::asio::any_io_executor> _loop;
  // Read and raised on the cloud thread's loop only.
  std::int64_t _messages_sent = 0;
};

}  // namespace dcf::cloudiot
