#include "cloudiot/handler.hpp"

#include <exception>
#include <utility>

#include "cloudiot/backlog.hpp"
#include "cloudiot/cancellation.hpp"
#include "cloudiot/device_client/connection_string.hpp"
#include "cloudiot/device_client/errors.hpp"
#include "cloudiot/one_shot_handler.hpp"
#include "config/external_pty/twin_report_request.hpp"
#include "error_reporting/crash_report_request.hpp"
#include "log/log_handler.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/n_conns.hpp"
#include "toolbox/repr.hpp"

namespace dcf::cloudiot {

namespace asio = boost::asio;

namespace {

// Requests that wait for the worker of the handlers that run apart: one more update is refused
// by the updater itself with its own answer, any further one 503.
constexpr std::size_t APART_QUEUE_SIZE = 1;

// A static value as the connection string carries it: its text.
std::string text_of(const toolbox::Json& value) {
  return value.is_string() ? value.get<std::string>() : toolbox::py_str(value);
}

}  // namespace

void CloudIoTHandler::setup(std::optional<std::int64_t> max_messages) {
  _max_messages = max_messages;
}

void CloudIoTHandler::add_direct_method(const std::string& method_name,
                                        std::shared_ptr<DirectMethod> method) {
  _methods[method_name] = std::move(method);
}

void CloudIoTHandler::set_settings(const LinkSettings& settings) {
  _settings = settings;
}

void CloudIoTHandler::configure(std::string volatile_sock) {
  _volatile_sock = std::move(volatile_sock);
}

std::string CloudIoTHandler::max_messages_text() const {
  return _max_messages ? std::to_string(*_max_messages) : "inf";
}

CloudIoTHandler::CloudIoTHandler()
    : _logger(log::LogHandler::instance().get_logger("CloudIoTHandler")),
      _ch(config::ConfigHandler::instance()),
      _backlog(Backlog::instance()),
      _one_shot_handler(OneShotHandler::instance()),
      _n_conns(toolbox::NumConnectors::get()),
      _ri(_volatile_sock),
      _link_state(_volatile_sock) {
  _reported_properties_cache.assign(static_cast<std::size_t>(_n_conns), toolbox::Json::object());
  for (int conn_id = 0; conn_id < _n_conns; ++conn_id) {
    std::string cs = _get_connection_string(conn_id);
    // Refused here, as the clients' factory would refuse it: no instance is kept.
    (void)device_client::parse_connection_string(cs);
    _connection_strings.push_back(std::move(cs));
  }
}

std::string CloudIoTHandler::_get_connection_string(int conn_id) {
  const std::string host = text_of(_ch.get_static_config("IOT", "iothub"));
  const std::string device = text_of(_ch.get_static_config("IOT", "device_id", conn_id));
  const std::string key = text_of(_ch.get_static_config("IOT", "sastoken", conn_id));
  return "HostName=" + host + ";DeviceId=" + device + ";SharedAccessKey=" + key;
}

bool CloudIoTHandler::azure_connected() const {
  return _link_state.all_connected(_n_conns);
}

CloudIoTHandler::DeviceClient& CloudIoTHandler::get_device_client(int conn_id) {
  if (conn_id < 0 || conn_id >= _n_conns) {
    throw IndexError("list index out of range");
  }
  if (_device_client_list.empty()) {
    throw RuntimeError("The cloud link is not open: no device client for connector " +
                       std::to_string(conn_id));
  }
  return *_device_client_list[static_cast<std::size_t>(conn_id)];
}

toolbox::Json CloudIoTHandler::update_reported_pty_cache(int conn_id,
                                                         const toolbox::Json& reported_properties) {
  if (conn_id < 0 || conn_id >= _n_conns) {
    throw KeyError(std::to_string(conn_id));
  }
  toolbox::Json& cache = _reported_properties_cache[static_cast<std::size_t>(conn_id)];
  toolbox::Json changed = toolbox::Json::object();
  for (auto it = reported_properties.begin(); it != reported_properties.end(); ++it) {
    const auto cached = cache.find(it.key());
    if (cached == cache.end() || *cached != it.value()) {
      changed[it.key()] = it.value();
    }
  }
  for (auto it = changed.begin(); it != changed.end(); ++it) {
    cache[it.key()] = it.value();
  }
  return changed;
}

void CloudIoTHandler::open_link(const asio::any_io_executor& loop) {
  if (link_open()) {
    throw RuntimeError("The cloud link is open already");
  }
  _loop = loop;
  for (int conn_id = 0; conn_id < _n_conns; ++conn_id) {
    auto client = DeviceClient::create_from_connection_string(
        _connection_strings[static_cast<std::size_t>(conn_id)], CLIENT_OPTIONS,
        _settings.deadlines);
    client->set_on_connection_changed(
        [this, conn_id](bool connected) { on_connection_changed(conn_id, connected); });
    _device_client_list.push_back(std::move(client));
  }
  refresh_link_state();
  _worker = std::make_unique<MethodWorker>(_settings.method_queue_size);
  _worker->start();
  _apart_worker = std::make_unique<MethodWorker>(APART_QUEUE_SIZE);
  _apart_worker->start();
}

void CloudIoTHandler::close_link() {
  MethodWorker::request_stop();
  for (auto* worker : {&_worker, &_apart_worker}) {
    if (*worker) {
      (*worker)->stop();
      worker->reset();
    }
  }
  _device_client_list.clear();
  _loop.reset();
}

void CloudIoTHandler::on_connection_changed(int conn_id, bool connected) {
  const std::string id = std::to_string(conn_id);
  try {
    _link_state.write(conn_id, connected);
  } catch (const std::exception& e) {
    _logger.error("Could not record the cloud connection of connector " + id + ": " + e.what());
  }
  if (!connected) {
    return;
  }
  // What was dropped while the connector was offline is reported now, not at the next change.
  try {
    config::PatchTwinReportedProperties().enqueue(conn_id, _ri);
    error_reporting::CrashReportCommand().enqueue(conn_id, _ri);
  } catch (const std::exception& e) {
    _logger.error("Could not request the reports of connector " + id + ": " + e.what());
  }
}

void CloudIoTHandler::refresh_link_state() {
  for (int conn_id = 0; conn_id < _n_conns && !_device_client_list.empty(); ++conn_id) {
    try {
      _link_state.write(conn_id, get_device_client(conn_id).connected());
    } catch (const std::exception& e) {
      _logger.error("Could not record the cloud connection of connector " +
                    std::to_string(conn_id) + ": " + e.what());
    }
  }
}

asio::awaitable<void> CloudIoTHandler::start_cloud() {
  _logger.debug("start_cloud");
  for (int conn_id = 0; conn_id < _n_conns; ++conn_id) {
    const std::string id = std::to_string(conn_id);
    DeviceClient& client = get_device_client(conn_id);
    if (client.connected()) {
      _logger.debug("start_cloud| Client(" + id + ") already connected to IoT");
      continue;
    }
    try {
      _logger.info("start_cloud| Connecting client(" + id + ") ...");
      co_await client.connect();
      _logger.info("start_cloud| client(" + id + ") " +
                   (client.connected() ? "connected" : "disconnected"));
      // A fresh handler bound to this connector, whichever the flag read.
      client.set_on_method_request_received([this, conn_id](device_client::MethodRequest request) {
        return method_request_handler(conn_id, std::move(request));
      });
    } catch (const TimeoutError&) {
      _logger.warning("start_cloud| Connection attempt timed out");
    } catch (const device_client::HubNameNotResolved& e) {
      _logger.error(std::string("start_cloud| ") + e.what());
    } catch (const std::exception& e) {
      if (is_cancellation(e)) {
        throw;
      }
      _logger.exception(std::string("start_cloud| Unknown exception: ") + e.what());
    }
  }
  refresh_link_state();
}

asio::awaitable<void> CloudIoTHandler::stop_cloud() {
  _logger.info("Disconnecting from IoTHub ...");
  for (int conn_id = 0; conn_id < _n_conns; ++conn_id) {
    _logger.debug("Disconnecting client(" + std::to_string(conn_id) + ") ...");
    DeviceClient& client = get_device_client(conn_id);
    if (client.connected()) {
      co_await client.disconnect();
    }
  }
}

}  // namespace dcf::cloudiot
