/*
 * Answers whether a connector may charge by testing its stored request for a valid card, payment
 * or OCPP binding and then for a whitelist match. The three binding tests share one validity rule
 * and differ in the time to live they pass to it. Only is_authorized also looks at the locked and
 * free-charger switches, so a connector can be authorised without being bound. Lapsing changes the
 * request in memory, and the change lasts only if the caller stores it.
 */
#include "src/authorization/authorization.hpp"
#include "toolbox/errors.hpp"

namespace dcf::authorization {
namespace {

// A binding authorises while it has no end and either the car's session is registered on the
// request or it was made less than `ttl` seconds ago. A binding whose time ran out before the
// session began was ended when the session was registered (_lapse_expired_bindings).
template <class Binding>
bool valid(const Binding& binding, const AuthRequest& request, int ttl) {
  // An end stamp outranks a running session: a released card stays refused though the car's
  // session is still registered.
  if (binding.end_timestamp) {
    return false;
  }
  // With a start at 100 and a ttl of 60, the binding still holds at 500 if a session is
  // registered. An empty session id counts as no session.
  if (request.session_id && !request.session_id->empty()) {
    return true;
  }
  // The limit itself is outside: started at 100 with a ttl of 60, a binding is valid at 159.9 and
  // no longer at 160.
  return binding.start_timestamp + ttl > monotonic_now();
}

// Ends the binding at the close of its time to live when that has passed.
template <class Binding>
void lapse(std::optional<Binding>& binding, int ttl, double now) {
  // Complements the comparison in valid, so no instant falls between the two. A start at 100 and a
  // ttl of 60, seen at 175, gives the end 160, not 175; an end already set is kept.
  if (binding && !binding->end_timestamp && binding->start_timestamp + ttl <= now) {
    binding->end_timestamp = binding->start_timestamp + ttl;
  }
}

}  // namespace

// Has to run before the session id is set on the request, because from then on valid ignores the
// age and an expired binding would count again. Run later, it would end a binding that a session
// keeps alive.
void Authorization::_lapse_expired_bindings(AuthRequest& request) const {
  const double now = monotonic_now();
  lapse(request.rfid_transaction, _accepted_rfid_ttl, now);
  lapse(request.pmt_transaction, _start_transaction_ttl, now);
  lapse(request.ocpp_transaction, _start_transaction_ttl, now);
}

bool Authorization::is_free_charger() const {
  return !switched_on(_pty.ocpp.value()) && !switched_on(_pty.payment_mode.value()) &&
         !switched_on(_pty.rfid_enable.value());
}

bool Authorization::_is_rfid_tag_bound(const AuthRequest& auth_req) const {
  return auth_req.rfid_transaction &&
         valid(*auth_req.rfid_transaction, auth_req, _accepted_rfid_ttl);
}

bool Authorization::_is_pmt_start_charge_bound(const AuthRequest& auth_req) const {
  return auth_req.pmt_transaction &&
         valid(*auth_req.pmt_transaction, auth_req, _start_transaction_ttl);
}

// An OCPP binding with an empty idTag authorises nothing, even within its time.
bool Authorization::_is_ocpp_start_transaction_bound(const AuthRequest& auth_req) const {
  return auth_req.ocpp_transaction && !auth_req.ocpp_transaction->id_tag.empty() &&
         valid(*auth_req.ocpp_transaction, auth_req, _start_transaction_ttl);
}

bool Authorization::is_authorized(int conn_id) const {
  // Tested first, so that a locked connector is refused even on a free charger or with a valid
  // binding.
  if (static_cast<bool>(locked_of(conn_id))) {
    _logger.debug("is_authorized (charger locked) -> False )");
    return false;
  }
  if (is_free_charger()) {
    _logger.debug("is_authorized (free charger) -> True");
    return true;
  }
  // Read once, so that the tests below all judge the same state of the request.
  const std::optional<AuthRequest> request = get_auth_request(conn_id);
  if (!request) {
    _logger.debug("is_authorized (no auth request) -> False");
    return false;
  }
  if (_is_rfid_tag_bound(*request)) {
    _logger.debug("is_authorized (RFID tag bound) -> True");
    return true;
  }
  if (_is_pmt_start_charge_bound(*request)) {
    _logger.debug("is_authorized (payment start charge bound) -> True");
    return true;
  }
  if (_is_ocpp_start_transaction_bound(*request)) {
    _logger.debug("is_authorized (ocpp start transaction bound) -> True");
    return true;
  }
  // An absent flag counts as no match. A match has no time to live, unlike the bindings.
  if (request->whitelisted.value_or(false)) {
    _logger.debug("is_authorized (evccid whitelist) -> True");
    return true;
  }
  _logger.debug("is_authorized -> False");
  return false;
}

bool Authorization::_is_connector_bound(int conn_id) const {
  return request_bound(get_auth_request(conn_id));
}

bool Authorization::request_bound(const std::optional<AuthRequest>& request) const {
  if (!request) {
    _logger.debug("is_connector_bound (no auth request) -> False");
    return false;
  }
  if (_is_rfid_tag_bound(*request)) {
    _logger.debug("is_connector_bound (RFID tag bound) -> True");
    return true;
  }
  if (_is_pmt_start_charge_bound(*request)) {
    _logger.debug("is_connector_bound (payment start charge bound) -> True");
    return true;
  }
  if (_is_ocpp_start_transaction_bound(*request)) {
    _logger.debug("is_connector_bound (ocpp start transaction bound) -> True");
    return true;
  }
  if (request->whitelisted.value_or(false)) {
    _logger.debug("is_connector_bound (evccid whitelisted) -> True");
    return true;
  }
  _logger.debug("check_connector_not_bound (connector is not bound) -> False");
  return false;
}

std::optional<int64_t> Authorization::get_charge_duration(int conn_id) const {
  const std::optional<AuthRequest> request = get_auth_request(conn_id);
  if (!request) {
    throw RuntimeError("Connector " + std::to_string(conn_id) + " auth_req missing");
  }
  // Stays empty when the request has no payment start, which a caller must tell apart from a
  // duration of zero.
  std::optional<int64_t> duration;
  if (request->pmt_transaction) {
    duration = request->pmt_transaction->duration;
  }
  _logger.debug("get_charge_duration returns: " +
                (duration ? std::to_string(*duration) : std::string("None")));
  return duration;
}

}  // namespace dcf::authorization
