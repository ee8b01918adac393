// The central system's remote starts, remote stops and unlocks, and the choice of connectors that
// a start may use.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ocpp16/charge_point.hpp"
#include "ocpp16/managers/loop_pause.hpp"
#include "ocpp16/ocpp16_profiles/core.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// operation below is made in a statement of its own.

namespace dcf::ocpp16 {

namespace asio = boost::asio;
namespace call = ocpp::v16::call;
namespace call_result = ocpp::v16::call_result;
using ocpp::v16::ChargePointStatus;
using ocpp::v16::ChargingProfileStatus;
using ocpp::v16::Reason;
using ocpp::v16::RemoteStartStopStatus;
using ocpp::v16::UnlockStatus;

namespace {

// The wait between a stop's answer and its StopTransaction.
constexpr std::chrono::milliseconds STOP_TRANSACTION_DELAY{100};
// How long a request waits for the charging processes to tell a connector's state: they answer
// within a few seconds of their start.
constexpr std::chrono::seconds STATE_WAIT_LIMIT{15};
constexpr std::chrono::milliseconds STATE_POLL{200};

// The statuses in which a connector may take a new transaction.
constexpr ChargePointStatus CAN_START_STATUSES[] = {
    ChargePointStatus::available,
    ChargePointStatus::preparing,
    ChargePointStatus::reserved,
    ChargePointStatus::finishing,
};

std::string optional_text(const std::optional<std::int64_t>& number) {
  return number ? std::to_string(*number) : "None";
}

std::string profile_text(const std::optional<toolbox::Json>& profile) {
  return profile ? toolbox::py_repr(*profile) : "None";
}

// A key's decoded value counts as on when it is true, a non-zero number or a non-empty text.
bool key_on(const toolbox::Json& value) {
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  if (value.is_number()) {
    return value.get<double>() != 0;
  }
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

std::string connectors_text(const std::vector<std::int64_t>& conn_ids) {
  return toolbox::py_repr(toolbox::Json(conn_ids));
}

}  // namespace

void Core::_run_later(std::chrono::milliseconds delay, std::function<void()> then) {
  auto timer = std::make_shared<asio::steady_timer>(_cp.executor(), delay);
  timer->async_wait([timer, alive = std::weak_ptr<Core*>(_alive),
                     then = std::move(then)](const boost::system::error_code& error) {
    if (!error && !alive.expired()) {
      then();
    }
  });
}

call_result::RemoteStopTransactionPayload Core::on_remote_stop_transaction(
    const call::RemoteStopTransactionPayload& request) {
  _log.info("on_remote_stop_transaction| transaction_id: " +
            std::to_string(request.transaction_id));
  const auto [conn_id, transaction_data] = _cp.tc->get_transaction_by_id(request.transaction_id);
  if (!conn_id) {
    _log.error("on_remote_stop_transaction| transaction not found");
    return call_result::RemoteStopTransactionPayload(RemoteStartStopStatus::rejected);
  }
  const std::string id_tag = _cp.tc->get_transaction_id_tag(*conn_id).value_or("");
  if (!_cp.ca.stop_transaction(*conn_id, id_tag)) {
    _log.error("on_remote_stop_transaction| charger adapter could not stop transaction");
    return call_result::RemoteStopTransactionPayload(RemoteStartStopStatus::rejected);
  }
  _run_later(STOP_TRANSACTION_DELAY, [this, conn_id = *conn_id] {
    asio::co_spawn(_cp.executor(), stop_transaction(conn_id, Reason::remote), asio::detached);
  });
  return call_result::RemoteStopTransactionPayload(RemoteStartStopStatus::accepted);
}

call_result::UnlockConnectorPayload Core::on_unlock_connector(
    const call::UnlockConnectorPayload& request) {
  const std::int64_t connector_id = request.connector_id;
  _log.info("on_unlock_connector| connector_id: " + std::to_string(connector_id));
  if (connector_id < 1 || connector_id > _cp.num_connectors()) {
    _log.warning("on_unlock_connector| the station has no connector " +
                 std::to_string(connector_id));
    return call_result::UnlockConnectorPayload(UnlockStatus::not_supported);
  }
  // Ending its transaction is all the station does to free a connector: it holds no lock of
  // its own that could be released without one.
  if (!_cp.tc->has_active_transaction(connector_id)) {
    _log.info("on_unlock_connector| no transaction on connector " + std::to_string(connector_id) +
              ": nothing to unlock");
    return call_result::UnlockConnectorPayload(UnlockStatus::not_supported);
  }
  try {
    _cp.ca.stop_transaction(connector_id,
                            _cp.tc->get_transaction_id_tag(connector_id).value_or(""));
    _run_later(STOP_TRANSACTION_DELAY, [this, connector_id] {
      asio::co_spawn(_cp.executor(), _unlock_connector(connector_id), asio::detached);
    });
    if (!_cp.ca.unlock_connector(connector_id)) {
      throw dcf::RuntimeError("could not unlock connector");
    }
  } catch (const std::exception& e) {
    _log.exception(std::string("unlock_connector| could not stop ongoing transaction: ") +
                   e.what());
    return call_result::UnlockConnectorPayload(UnlockStatus::unlock_failed);
  }
  return call_result::UnlockConnectorPayload(UnlockStatus::unlocked);
}

asio::awaitable<void> Core::_unlock_connector(std::int64_t connector_id) {
  auto stopping = stop_transaction(connector_id);
  asio::co_spawn(_cp.executor(), std::move(stopping), asio::detached);
  co_return;
}

asio::awaitable<call_result::RemoteStartTransactionPayload> Core::on_remote_start_transaction(
    call::RemoteStartTransactionPayload request) {
  const std::string& id_tag = request.id_tag;
  // No connector leaves the choice to the station, as 0 does.
  const std::int64_t connector_id = request.connector_id.value_or(0);
  _log.info("on_remote_start_transaction| id_tag: " + id_tag +
            " - conn_id: " + optional_text(request.connector_id) +
            " - charging_profile: " + profile_text(request.charging_profile));
  // A connector id, when given, names a connector (above 0); the profile is the transaction's.
  if (request.connector_id && *request.connector_id <= 0) {
    _log.warning("on_remote_start_transaction| connector_id " +
                 std::to_string(*request.connector_id) + " names no connector");
    co_return call_result::RemoteStartTransactionPayload(RemoteStartStopStatus::rejected);
  }
  if (request.charging_profile && !request.charging_profile->empty() &&
      request.charging_profile->value("charging_profile_purpose", toolbox::Json()) !=
          toolbox::Json("TxProfile")) {
    _log.warning("on_remote_start_transaction| the charging profile is no TxProfile");
    co_return call_result::RemoteStartTransactionPayload(RemoteStartStopStatus::rejected);
  }
  auto choosing = _get_suitable_connectors(connector_id, id_tag, false);
  const std::vector<std::int64_t> suitable = co_await std::move(choosing);
  if (suitable.empty()) {
    co_return call_result::RemoteStartTransactionPayload(RemoteStartStopStatus::rejected);
  }
  // Posted, so that the follow-up runs only once the answer is on its way.
  asio::post(
      _cp.executor(), [this, alive = std::weak_ptr<Core*>(_alive), connector = request.connector_id,
                       id_tag, profile = request.charging_profile] {
        if (!alive.expired()) {
          asio::co_spawn(_cp.executor(), _on_remote_start_transaction(connector, id_tag, profile),
                         asio::detached);
        }
      });
  co_return call_result::RemoteStartTransactionPayload(RemoteStartStopStatus::accepted);
}

asio::awaitable<void> Core::_on_remote_start_transaction(
    std::optional<std::int64_t> connector_id, std::string id_tag,
    std::optional<toolbox::Json> charging_profile) {
  const std::int64_t requested = connector_id.value_or(0);
  _log.info("_on_remote_start_transaction| connector_id: " + optional_text(connector_id) +
            " - id_tag: " + id_tag + " - charging_profile: " + profile_text(charging_profile));
  const bool should_authorize =
      key_on(_cp.ocpp_ch->get_ocpp_configuration("AuthorizeRemoteTxRequests"));
  auto choosing = _get_suitable_connectors(requested, id_tag, should_authorize);
  const std::vector<std::int64_t> suitable_connectors = co_await std::move(choosing);
  if (requested == 0 && suitable_connectors.empty()) {
    _log.warning("_on_remote_start_transaction| no suitable connectors");
    co_return;
  }
  if (requested != 0 &&
      std::ranges::find(suitable_connectors, requested) == suitable_connectors.end()) {
    _log.warning("_on_remote_start_transaction| connector_id: " + std::to_string(requested) +
                 " not in suitable_connectors");
    co_return;
  }
  // A named connector is the only one listed; otherwise the first suitable one is started.
  const std::int64_t conn_id = suitable_connectors.front();
  if (_cp.ca.start_transaction(conn_id, id_tag)) {
    // Posted: the profile below is stored before the wait first looks.
    asio::post(
        _cp.executor(), [this, alive = std::weak_ptr<Core*>(_alive), suitable_connectors, id_tag] {
          if (!alive.expired()) {
            asio::co_spawn(_cp.executor(), _wait_for_transaction_start(suitable_connectors, id_tag),
                           asio::detached);
          }
        });
  } else {
    _log.error("_on_remote_start_transaction| charger adapter could not start transaction");
  }
  if (charging_profile && !charging_profile->empty()) {
    const ChargingProfile profile =
        SmartChargingProfilesHandler::deserialize_charging_profile(*charging_profile);
    if (_cp.smart_charging->add_tx_profile(conn_id, profile) == ChargingProfileStatus::accepted) {
      _log.info("_on_remote_start_transaction| tx profile set");
    } else {
      _log.error("_on_remote_start_transaction| could not set tx profile");
    }
  }
}

asio::awaitable<std::vector<std::int64_t>> Core::_get_suitable_connectors(std::int64_t connector_id,
                                                                          std::string id_tag,
                                                                          bool should_authorize) {
  if (should_authorize) {
    auto authorizing = authorize(id_tag);
    const bool authorized = co_await std::move(authorizing);
    if (!authorized) {
      _log.warning("_get_suitable_connectors| authorization rejected for id_tag: " + id_tag);
      co_return std::vector<std::int64_t>{};
    }
  }
  co_return _check_suitable_connectors(connector_id, id_tag);
}

asio::awaitable<void> Core::_wait_for_known_states(std::int64_t connector_id) {
  const std::int64_t n = _cp.num_connectors();
  const auto unknown = [&] {
    for (std::int64_t conn_id = 1; conn_id <= n; ++conn_id) {
      if ((connector_id == 0 || conn_id == connector_id) &&
          _cp.ca.get_connector_status(conn_id) == ConnectorState::unknown) {
        return true;
      }
    }
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + STATE_WAIT_LIMIT;
  while (unknown()) {
    if (std::chrono::steady_clock::now() >= until) {
      _log.warning("_wait_for_known_states| the state of connector " +
                   std::to_string(connector_id) + " is still unknown: taken as it is");
      co_return;
    }
    auto pausing = pause_for(STATE_POLL);
    co_await std::move(pausing);
  }
}

std::vector<std::int64_t> Core::_check_suitable_connectors(std::int64_t connector_id,
                                                           const std::string& id_tag) {
  const std::int64_t n = _cp.num_connectors();
  if (connector_id < 0 || connector_id > n) {
    return {};
  }
  std::vector<std::int64_t> conns_to_check;
  if (connector_id != 0) {
    conns_to_check.push_back(connector_id);
  } else {
    for (std::int64_t conn_id = 1; conn_id <= n; ++conn_id) {
      conns_to_check.push_back(conn_id);
    }
  }
  std::vector<std::int64_t> suitable_connectors;
  for (const std::int64_t conn_id : conns_to_check) {
    const char* reason = nullptr;
    if (!_can_start_charge_status(conn_id)) {
      reason = "status";
    } else if (!_cp.reservation->can_start_transaction(conn_id, id_tag)) {
      reason = "reservation";
    } else if (!_cp.ca.can_start_charge(conn_id)) {
      reason = "charger_adapter";
    } else if (_cp.tc->has_active_transaction(conn_id)) {
      reason = "active transaction";
    }
    if (reason != nullptr) {
      _log.warning("_get_suitable_connectors| connector_id: " + std::to_string(conn_id) +
                   " can't start charge reason: " + reason);
      continue;
    }
    suitable_connectors.push_back(conn_id);
  }
  _log.info("_get_suitable_connectors| suitable_connectors: " +
            connectors_text(suitable_connectors));
  return suitable_connectors;
}

bool Core::_can_start_charge_status(std::int64_t conn_id) {
  const std::optional<ChargePointStatus> status =
      connector_status_manager->get_connector_status(conn_id, std::nullopt);
  _log.info("_can_start_charge_status| conn_id " + std::to_string(conn_id) +
            " has status: " + (status ? std::string(wire_text(*status)) : std::string("None")));
  return status && std::ranges::find(CAN_START_STATUSES, *status) != std::end(CAN_START_STATUSES);
}

}  // namespace dcf::ocpp16
