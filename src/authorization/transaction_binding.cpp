#include <chrono>
#include <limits>

#include "src/authorization/authorization.hpp"
#include "src/authorization/exceptions.hpp"

namespace dcf::authorization {
namespace {

std::string no_request(int conn_id) {
  return "Connector " + std::to_string(conn_id) +
         " does not have associated authentication request";
}

// Whether a paid charge of `duration` seconds starting now ends within the date range
// (before the year 10000), as the charge's scheduled end must.
bool ends_in_range(int64_t duration) {
  using namespace std::chrono;
  const auto last = sys_days{year{9999} / December / 31} + hours{24} - microseconds{1};
  const auto now = floor<microseconds>(platform::clock().system_now());
  return duration >= 0 && duration <= duration_cast<seconds>(last - now).count();
}

}  // namespace

void Authorization::register_ocpp_start_transaction(int conn_id, const std::string& tag_id) {
  _logger.debug("Registering ocpp start transaction. conn_id=" + std::to_string(conn_id));
  if (!switched_on(_pty.ocpp.value())) {
    throw StartTransactionException("OCPP is not enabled");
  }
  redis_utils::LockGuard guard(_auth_req_lock(conn_id));
  std::optional<AuthRequest> request = get_auth_request(conn_id);
  if (request_bound(request)) {
    throw StartTransactionException("Connector already bound");
  }
  if (!request) {
    throw StartTransactionException(no_request(conn_id));
  }
  request->ocpp_transaction.emplace(tag_id);
  _store_auth_request(*request);
}

void Authorization::register_ocpp_stop_transaction(int conn_id) {
  _logger.debug("Registering ocpp end transaction. conn_id=" + std::to_string(conn_id));
  if (!switched_on(_ch.get_config("BASIC", "ocpp"))) {
    throw EndTransactionException("OCPP is not enabled");
  }
  redis_utils::LockGuard guard(_auth_req_lock(conn_id));
  std::optional<AuthRequest> request = get_auth_request(conn_id);
  if (!request_bound(request)) {
    throw ConnectorNotBound();
  }
  if (!request->ocpp_transaction) {
    throw EndTransactionException("Connector " + std::to_string(conn_id) +
                                  " has no OCPP transaction");
  }
  request->ocpp_transaction->end_timestamp = monotonic_now();
  _store_auth_request(*request);
}

bool Authorization::withdraw_ocpp_start_transaction(int conn_id, const std::string& tag_id) {
  _logger.debug("Withdrawing ocpp start transaction. conn_id=" + std::to_string(conn_id));
  redis_utils::LockGuard guard(_auth_req_lock(conn_id));
  std::optional<AuthRequest> request = get_auth_request(conn_id);
  if (!request || !request->ocpp_transaction || request->ocpp_transaction->id_tag != tag_id ||
      !_is_ocpp_start_transaction_bound(*request)) {
    return true;
  }
  if (request->session_id && !request->session_id->empty()) {
    return false;  // the car's session began under it: its charge is on the way
  }
  request->ocpp_transaction->end_timestamp = monotonic_now();
  _store_auth_request(*request);
  _logger.info("Connector " + std::to_string(conn_id) + " OCPP start of " + tag_id + " withdrawn");
  return true;
}

void Authorization::register_pmt_start_transaction(int conn_id, int64_t duration) {
  _logger.debug("Registering payment start transaction. conn_id=" + std::to_string(conn_id) +
                ", duration=" + std::to_string(duration));
  if (!switched_on(_pty.payment_mode.value())) {
    throw StartTransactionException("Payment mode is not enabled");
  }
  if (!ends_in_range(duration)) {
    throw StartTransactionException("Invalid duration");
  }
  redis_utils::LockGuard guard(_auth_req_lock(conn_id));
  std::optional<AuthRequest> request = get_auth_request(conn_id);
  if (request_bound(request)) {
    throw StartTransactionException("Connector already bound");
  }
  if (!request) {
    throw StartTransactionException(no_request(conn_id));
  }
  request->pmt_transaction.emplace(conn_id, duration, monotonic_now());
  _store_auth_request(*request);
}

void Authorization::register_pmt_end_transaction(int conn_id) {
  _logger.debug("Registering payment end transaction. conn_id=" + std::to_string(conn_id));
  if (!switched_on(_pty.payment_mode.value())) {
    throw EndTransactionException("Payment mode is not enabled");
  }
  redis_utils::LockGuard guard(_auth_req_lock(conn_id));
  std::optional<AuthRequest> request = get_auth_request(conn_id);
  if (!request) {
    throw EndTransactionException(no_request(conn_id));
  }
  if (!request->pmt_transaction) {
    throw EndTransactionException("Connector " + std::to_string(conn_id) +
                                  " has no payment transaction");
  }
  request->pmt_transaction->end_timestamp = monotonic_now();
  _store_auth_request(*request);
}

}  // namespace dcf::authorization
