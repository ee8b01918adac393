/*
 * Turns a card read into the release or the binding of a connector's card, so presenting a bound
 * card again ends its binding. process_tag_read checks the message, tries to release the card on
 * each connector in turn and, if none held it, tries to bind it in two passes. The helpers do
 * their read, change and store of a request under that connector's lock, and the first one to
 * return true ends the handling.
 */
#include "rfid/tag_registry.hpp"
#include "src/authorization/authorization.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::authorization {
namespace {

using toolbox::Json;

const Json& member(const Json& msg, const char* name) {
  const auto it = msg.find(name);
  if (it == msg.end()) {
    throw KeyError(name);
  }
  return *it;
}

// Needs a request that has a card binding; both callers have tested _is_rfid_tag_bound before.
std::string card_repr(const AuthRequest& request) {
  return request.rfid_transaction->rfid_tag.repr();
}

}  // namespace

void Authorization::process_tag_read(const Json& msg) {
  _logger.info("Processing tag read. Got message: " + toolbox::py_repr(msg));
  if (!msg.is_object()) {
    throw TypeError("a card read must be a map, not " + toolbox::py_repr(msg));
  }
  // Both members are fetched before either type is checked, so a missing "registered" is reported
  // ahead of a "tag_id" of the wrong type.
  const Json& id = member(msg, "tag_id");
  const Json& registered = member(msg, "registered");
  if (!id.is_string()) {
    throw TypeError("the card id of a read must be text, not " + toolbox::py_repr(id));
  }
  if (!registered.is_boolean()) {
    throw TypeError("'registered' of a read must be true or false, not " +
                    toolbox::py_repr(registered));
  }
  const std::string& tag_id = id.get_ref<const std::string&>();
  // With OCPP on, a read neither binds a card nor releases one.
  if (switched_on(_ch.get_config("BASIC", "ocpp"))) {
    _logger.debug("OCPP is enabled. Skipping");
    return;
  }
  if (registered.get<bool>()) {
    _logger.debug("Tag has been registered. Skipping");
    return;
  }
  // An unknown count becomes 0 and no connector is tried; a count of 2 covers the ids 0 and 1.
  const int n_conns = _ch.n_conns().value_or(0);
  // The release pass covers all connectors before any binding: otherwise a card bound at connector
  // 1 could be bound anew at connector 0 instead of being released.
  for (int conn_id = 0; conn_id < n_conns; ++conn_id) {
    if (release_if_bound(conn_id, tag_id)) {
      return;
    }
  }
  _logger.debug("Tag '" + tag_id +
                "' not bound to any connector. Attempting to bind to a connector");
  // A car plugged in and waiting for its authorisation has the card first; then the lowest
  // connector with an open request. A free connector without a car never takes the card away
  // from a higher one whose car waits.
  for (const bool car_waiting_only : {true, false}) {
    for (int conn_id = 0; conn_id < n_conns; ++conn_id) {
      if (bind_if_waiting(conn_id, tag_id, car_waiting_only)) {
        return;
      }
    }
  }
}

bool Authorization::release_if_bound(int conn_id, const std::string& tag_id) {
  const std::string id = std::to_string(conn_id);
  _logger.debug("Attempting to unbind connector " + id);
  // Held until the return, so that no other holder of the lock can change the request between the
  // read and the store.
  redis_utils::LockGuard guard(_auth_req_lock(conn_id));
  std::optional<AuthRequest> request = get_auth_request(conn_id);
  if (!request) {
    _logger.warning("Missing auth req for connector " + id);
    return false;
  }
  // A valid payment start keeps the connector out of the release, even if this very card is bound
  // there too.
  if (_is_pmt_start_charge_bound(*request)) {
    _logger.debug(id + " is already bound to a payment start charge. Skipping");
    return false;
  }
  if (!_is_rfid_tag_bound(*request)) {
    _logger.debug(id + " is not bound to any tag. Skipping");
    return false;
  }
  if (request->rfid_transaction->rfid_tag.tag_id != tag_id) {
    _logger.warning("Connector " + id + " is already bound to tag " + card_repr(*request) +
                    ". Skipping ...");
    return false;
  }
  _logger.warning("Unbinding connector " + id);
  // The binding is ended, not removed: valid then refuses it, while get_rfid_tag can still name
  // the card.
  request->rfid_transaction->end_timestamp = monotonic_now();
  _store_auth_request(*request);
  return true;
}

bool Authorization::is_car_waiting(int conn_id) const {
  const std::optional<AuthRequest> request = get_auth_request(conn_id);
  return request && car_waiting(*request);
}

// Judges the request alone; the locked and free-charger switches play no part.
bool Authorization::car_waiting(const AuthRequest& request) const {
  return request.session_id && !request.session_id->empty() && !_is_rfid_tag_bound(request) &&
         !_is_pmt_start_charge_bound(request) && !_is_ocpp_start_transaction_bound(request) &&
         !request.whitelisted.value_or(false);
}

bool Authorization::bind_if_waiting(int conn_id, const std::string& tag_id, bool car_waiting_only) {
  const std::string id = std::to_string(conn_id);
  redis_utils::LockGuard guard(_auth_req_lock(conn_id));
  std::optional<AuthRequest> request = get_auth_request(conn_id);
  // The first pass also leaves out a connector already authorised by a payment, OCPP or the
  // whitelist. The second asks only that no valid card is bound, so it can add a card beside
  // those.
  if (car_waiting_only && (!request || !car_waiting(*request))) {
    return false;  // left to the second pass, which logs why
  }
  if (!request) {
    _logger.debug("Connector " + id + " authentication request is missing");
    return false;
  }
  // Stops new bindings only; release_if_bound does not ask this switch, so a bound card can still
  // be released.
  if (!switched_on(_pty.rfid_enable.value())) {
    return false;
  }
  if (_is_rfid_tag_bound(*request)) {
    _logger.debug("Can not bind to connector " + id + ". Already bound to tag " +
                  card_repr(*request));
    return false;
  }
  _logger.debug("Checking whether " + tag_id + " is registered locally");
  std::optional<rfid::RfidTag> card;
  try {
    // Only an unregistered card is handled here; another error leaves the method before the
    // request is changed or stored.
    card = rfid::fetch_tag(_registry, tag_id);
  } catch (const rfid::RfidTagNotFound&) {
    _logger.warning("RFID tag " + tag_id + " is not registered");
    return true;  // the handling ends here: no later connector is tried
  }
  // Replaces an ended or expired card binding. The start stamp defaults to now, so without a
  // session the card has 60 seconds from here.
  request->rfid_transaction.emplace(std::move(*card));
  _store_auth_request(*request);
  _logger.info("Connector " + id + " has been bound to tag " + tag_id);
  return true;
}

std::optional<rfid::RfidTag> Authorization::get_rfid_tag(int conn_id) {
  const std::string id = std::to_string(conn_id);
  _logger.debug("Getting connector " + id + " rfid tag ... ");
  std::optional<AuthRequest> request;
  {
    // The lock covers only the read; what follows works on the local copy.
    redis_utils::LockGuard guard(_auth_req_lock(conn_id));
    request = get_auth_request(conn_id);
  }
  if (!request) {
    _logger.debug("Connector " + id + " does not have authentication request");
    return std::nullopt;
  }
  if (request->rfid_transaction) {
    // Moves the card out of the local copy, so the stored binding is untouched.
    return std::move(request->rfid_transaction->rfid_tag);
  }
  _logger.debug("Connector " + id + " does not have an RFID tag.");
  return std::nullopt;
}

}  // namespace dcf::authorization
