/*
 * Keeps one authorization request per connector as text in Redis and ties a charge session to it.
 * Creating, resetting and registering a session each hold the connector's Redis lock while they
 * touch the stored request; a plain read takes no lock. A session can be registered only while a
 * request is stored, so creation comes first and a reset ends that. The socket paths must be
 * configured before the object is constructed.
 */
#include "src/authorization/authorization.hpp"

#include "log/log_handler.hpp"
#include "redis_utils/reply.hpp"
#include "src/authorization/request_text.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::authorization {
namespace {

using config::ObservedProperty;
using config::PtyType;
using toolbox::Json;

std::string request_key(int conn_id) {
  return "auth:req-" + std::to_string(conn_id);
}

// An EVCC ID on the whitelist: hexadecimal letters compared without regard to case, since the
// list accepts either case and the car's id arrives in lower case.
bool on_whitelist(const Json& whitelist, const std::string& evcc_id) {
  if (!whitelist.is_array()) {
    throw TypeError("the EVCC ID whitelist must be a list, not " + toolbox::py_repr(whitelist));
  }
  const std::string wanted = toolbox::lower(evcc_id);
  for (const Json& entry : whitelist) {
    const auto it = entry.is_object() ? entry.find("evcc_id") : entry.end();
    // A malformed entry throws instead of being skipped, but only if the loop reaches it: entries
    // after a match are not checked.
    if (!entry.is_object() || it == entry.end() || !it->is_string()) {
      throw TypeError("an EVCC ID whitelist entry needs the text member 'evcc_id', not " +
                      toolbox::py_repr(entry));
    }
    if (toolbox::lower(it->get_ref<const std::string&>()) == wanted) {
      return true;
    }
  }
  return false;
}

}  // namespace

// True and any number equal to 1 count as on; 2, null and the text "1" are off.
bool switched_on(const Json& value) {
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  return value.is_number() && value == 1;
}

void Authorization::configure(std::string volatile_sock, std::string persistent_sock) {
  _volatile_sock = std::move(volatile_sock);
  _persistent_sock = std::move(persistent_sock);
}

Authorization::Authorization()
    : _logger(log::LogHandler::instance().get_logger("Authorization")),
      _ri(_volatile_sock),
      _ch(config::ConfigHandler::instance()),
      _registry(_persistent_sock),
      _n_conns(_ch.n_conns().value_or(0)) {
  // A negative count cast to size_t would become a huge reservation, hence the lower bound of 0.
  _locks.reserve(static_cast<size_t>(std::max(_n_conns, 0)));
  for (int conn_id = 0; conn_id < _n_conns; ++conn_id) {
    _locks.push_back(_ri.lock("auth:auth_req_lock-" + std::to_string(conn_id),
                              {.timeout = 5.0, .blocking = true}));
  }
  _pty = _get_observed_properties();
}

Authorization::ObservedSwitches Authorization::_get_observed_properties() const {
  ObservedSwitches pty;
  for (int conn_id = 0; conn_id < _n_conns; ++conn_id) {
    // Appended in connector order, so that the index in the list is the connector id, as locked_of
    // expects.
    pty.locked.emplace_back(PtyType::CFG, "BASIC", "locked", conn_id);
  }
  pty.ocpp = ObservedProperty(PtyType::CFG, "BASIC", "ocpp");
  pty.payment_mode = ObservedProperty(PtyType::CFG, "BASIC", "payment_mode");
  pty.rfid_enable = ObservedProperty(PtyType::CFG, "RFID", "rfid_enable");
  return pty;
}

// Valid ids run from 0 to _n_conns - 1: with two connectors, 2 throws KeyError("2") instead of
// indexing past the end.
redis_utils::Lock& Authorization::_auth_req_lock(int conn_id) {
  if (conn_id < 0 || conn_id >= _n_conns) {
    throw KeyError(std::to_string(conn_id));
  }
  return _locks[static_cast<size_t>(conn_id)];
}

const ObservedProperty& Authorization::locked_of(int conn_id) const {
  if (conn_id < 0 || conn_id >= _n_conns) {
    throw KeyError(std::to_string(conn_id));
  }
  return _pty.locked[static_cast<size_t>(conn_id)];
}

// Gives nullopt when no request is stored. It takes no lock, so register_charge_session can call
// it while holding the connector's own.
std::optional<AuthRequest> Authorization::get_auth_request(int conn_id) const {
  const std::string key = request_key(conn_id);
  const redis_utils::ReplyPtr reply = _ri.client().command({"GET", key});
  if (reply->type == REDIS_REPLY_NIL) {
    return std::nullopt;
  }
  if (reply->type != REDIS_REPLY_STRING) {
    throw TypeError("the stored request " + key + " is no text");
  }
  // Both errors keep their type and gain the key, which tells the connector whose request is
  // unreadable.
  try {
    return read_auth_request(std::string_view(reply->str, reply->len));
  } catch (const TypeError& e) {
    throw TypeError("Cannot read the stored request " + key + ": " + e.what());
  } catch (const ValueError& e) {
    throw ValueError("Cannot read the stored request " + key + ": " + e.what());
  }
}

// Does not lock: the callers here already hold the connector's lock.
void Authorization::_store_auth_request(const AuthRequest& auth_req) const {
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("Saving/Updating auth req: " + auth_req.repr());
  }
  _ri.set(request_key(auth_req.conn_id), Json(write_auth_request(auth_req)), {.conversion = false});
}

// Replaces any request already stored for the connector, together with the session noted in it.
AuthRequest Authorization::create_authorization_request(int conn_id) {
  _logger.info("Create connector " + std::to_string(conn_id) + " authorization request ...");
  redis_utils::LockGuard guard(_auth_req_lock(conn_id));
  AuthRequest request(conn_id);
  _store_auth_request(request);
  return request;
}

void Authorization::authorization_reset(int conn_id) {
  _logger.debug("Connector " + std::to_string(conn_id) + " authorization reset");
  redis_utils::LockGuard guard(_auth_req_lock(conn_id));
  _ri.delete_(Json(request_key(conn_id)));
}

// The lock spans the read, the changes and the store, so a create or reset of the same connector
// cannot fall in between and be overwritten.
void Authorization::register_charge_session(int conn_id, const std::string& session_id,
                                            const std::string& evcc_id) {
  _logger.info("Registering charge session ...");
  redis_utils::LockGuard guard(_auth_req_lock(conn_id));
  std::optional<AuthRequest> request = get_auth_request(conn_id);
  if (!request) {
    throw RuntimeError("Connector " + std::to_string(conn_id) +
                       " does not have associated authentication request");
  }
  // Must come before the new session id is assigned, since the test looks at the old one. A
  // request that already carries a session skips this step.
  if (!request->session_id || request->session_id->empty()) {
    _lapse_expired_bindings(*request);
  }
  request->session_id = session_id;
  request->evcc_id = evcc_id;
  // The list is read for this connector. If it is malformed, the exception leaves before the store
  // below, and the new session id is not saved.
  request->whitelisted =
      on_whitelist(_ch.get_config("AUTH", "evcc_id_whitelist", request->conn_id), evcc_id);
  _store_auth_request(*request);
}

}  // namespace dcf::authorization
