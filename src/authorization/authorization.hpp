#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/handler.hpp"
#include "config/observed_property.hpp"
#include "log/logger.hpp"
#include "redis_utils/lock.hpp"
#include "redis_utils/redis_interface.hpp"
#include "redis_utils/unix_socket_path.hpp"
#include "rfid/rfidtag.hpp"
#include "src/authorization/records.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::authorization {

// The charge authorisation of the station: one request per connector in the volatile store,
// "auth:req-<conn_id>", guarded by the connector's lock "auth:auth_req_lock-<conn_id>" (expires
// 5 s after it was taken), and the decision whether the connector may charge.
//
// One instance per process: the supervisor's binds card reads, OCPP transactions and payment
// starts; each charging process's opens, registers and deletes its connector's request and asks
// the decision. A process uses the instance it took itself (a forked child never uses the
// parent's), so that its mirrors follow its own change listener and its locks use its own
// connections. The instances share nothing but the store.
class Authorization : public toolbox::ProcessSingleton<Authorization> {
 public:
  static constexpr std::string_view _req_key_fmt = "auth:req-{}";
  static constexpr std::string_view _auth_req_lock_key = "auth:auth_req_lock-{}";
  static constexpr int _start_transaction_ttl = 60;  // seconds, payment and OCPP bindings
  static constexpr int _accepted_rfid_ttl = 60;      // seconds, card bindings

  // Where the requests and locks live, and the card registry: the station's two servers unless
  // set otherwise before the first instance of a process is made.
  static void configure(
      std::string volatile_sock = std::string(redis_utils::UnixSocketPath::volatile_sock),
      std::string persistent_sock = std::string(redis_utils::UnixSocketPath::persistent_sock));

  // --- requests ---

  // The connector's request as stored now; nullopt when it has none. A stored text that cannot
  // be read fails with the reader's error, naming the key and the member.
  std::optional<AuthRequest> get_auth_request(int conn_id) const;
  // Opens a new request for the connector, replacing whatever was stored, under its lock.
  AuthRequest create_authorization_request(int conn_id);
  // Writes the request under the key of its own conn_id. Takes no lock.
  void _store_auth_request(const AuthRequest& auth_req) const;
  // Deletes the connector's request, under its lock.
  void authorization_reset(int conn_id);
  // Records the car's session and the whitelist match on the connector's request, under its
  // lock. A binding whose time to live ran out before this first session of the request is
  // ended then: it authorises only a session that begins within its time. dcf::RuntimeError
  // when the connector has no request; nothing is written then.
  void register_charge_session(int conn_id, const std::string& session_id,
                               const std::string& evcc_id);

  // --- the decision; none of these takes a lock or writes ---

  bool is_free_charger() const;
  bool is_authorized(int conn_id) const;
  // A car plugged in at the connector waits for its authorisation (see car_waiting); a card read
  // binds there first.
  bool is_car_waiting(int conn_id) const;
  bool _is_connector_bound(int conn_id) const;
  bool _is_rfid_tag_bound(const AuthRequest& auth_req) const;
  bool _is_pmt_start_charge_bound(const AuthRequest& auth_req) const;
  bool _is_ocpp_start_transaction_bound(const AuthRequest& auth_req) const;
  // The paid duration of the request's payment start (in whatever state), nullopt without one.
  // dcf::RuntimeError "Connector <id> auth_req missing" without a request.
  std::optional<int64_t> get_charge_duration(int conn_id) const;

  // --- card reads ---

  // Handles one read published on "rfid:tags": releases the card where it is bound, or binds it
  // to the first connector waiting for a card. A read that is not a map or lacks "tag_id" or
  // "registered" fails with dcf::KeyError / dcf::TypeError before anything is read.
  void process_tag_read(const toolbox::Json& msg);
  // The card of the connector's card binding, in whatever state; nullopt without one.
  std::optional<rfid::RfidTag> get_rfid_tag(int conn_id);

  // --- OCPP transactions and payment starts ---

  void register_ocpp_start_transaction(int conn_id, const std::string& tag_id);
  void register_ocpp_stop_transaction(int conn_id);
  // Ends the connector's OCPP binding of `tag_id` unless a car's session has begun under it,
  // under the connector's lock. True when no binding of that tag authorises any more (ended
  // now, or ended, lapsed or absent before); false while a session holds it.
  bool withdraw_ocpp_start_transaction(int conn_id, const std::string& tag_id);
  void register_pmt_start_transaction(int conn_id, int64_t duration);
  void register_pmt_end_transaction(int conn_id);

  // The connector's request lock; dcf::KeyError for a connector the station does not have.
  redis_utils::Lock& _auth_req_lock(int conn_id);

 private:
  friend class toolbox::ProcessSingleton<Authorization>;
  Authorization();

  struct ObservedSwitches {
    std::vector<config::ObservedProperty> locked;  // BASIC locked, per connector
    config::ObservedProperty ocpp;                 // BASIC ocpp
    config::ObservedProperty payment_mode;         // BASIC payment_mode
    config::ObservedProperty rfid_enable;          // RFID rfid_enable
  };

  ObservedSwitches _get_observed_properties() const;
  const config::ObservedProperty& locked_of(int conn_id) const;
  // _is_connector_bound on a request already read.
  bool request_bound(const std::optional<AuthRequest>& request) const;
  // One connector of the unbind pass and of the bind pass of a card read, each under the
  // connector's lock; true when the handling of the read ends there.
  // With `car_waiting_only`, a connector counts only while a car is plugged in and waits for
  // its authorisation: its session registered on the request, and nothing authorising it.
  bool release_if_bound(int conn_id, const std::string& tag_id);
  bool bind_if_waiting(int conn_id, const std::string& tag_id, bool car_waiting_only);
  // A car's session is registered on the request and nothing authorises it yet.
  bool car_waiting(const AuthRequest& request) const;
  // Ends each binding of the request whose time to live has passed.
  void _lapse_expired_bindings(AuthRequest& request) const;

  inline static std::string _volatile_sock{redis_utils::UnixSocketPath::volatile_sock};
  inline static std::string _persistent_sock{redis_utils::UnixSocketPath::persistent_sock};

  log::Logger& _logger;
  redis_utils::RedisInterface _ri;  // volatile server: requests and locks
  config::ConfigHandler& _ch;
  redis_utils::RedisInterface _registry;  // persistent server: the registered cards
  int _n_conns;
  std::vector<redis_utils::Lock> _locks;  // index: connector id
  ObservedSwitches _pty;
};

// Whether a switch counts as on: the number 1 or true; anything else is off.
bool switched_on(const toolbox::Json& value);

}  // namespace dcf::authorization
