#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/logger.hpp"
#include "ocpp/v16/enums.hpp"
#include "ocpp16/adapters/measurer_adapter.hpp"
#include "ocpp16/handlers/outbound_msg_handler.hpp"
#include "ocpp16/ocpp_constants.hpp"
#include "redis_utils/redis_interface.hpp"
#include "toolbox/json.hpp"
#include "toolbox/stop_event_thread.hpp"

namespace dcf::ocpp16 {

using ocpp::v16::Reason;

// The last known transaction of one connector.
struct TransactionData {
  std::string id_tag;      // the id tag the transaction started under
  std::string start;       // when it was cached, TIME_FORMAT
  std::string last_alive;  // last time the station was known to run it, TIME_FORMAT
  std::optional<std::int64_t> transaction_id;  // none for a start made offline
  std::optional<std::string> end;  // when the energy ended, as the charging process announced it
  std::optional<Reason> reason;    // the stop reason a reset marked
  // The meter (Wh) when last_alive was taken: the energy a cut transaction is closed with. None
  // in a record of an earlier version.
  std::optional<std::int64_t> meter_alive;

  // The stored record: exactly the seven members in this order, absent ones null.
  toolbox::Json to_json() const;
  std::string to_text() const;
  // The record a stored value holds. It must be an object with id_tag, start and last_alive as
  // texts and transaction_id as a whole number or null; end (a text), reason (a Reason text)
  // and meter_alive (a whole number) may be null or missing; no other member. dcf::TypeError or
  // ValueError otherwise.
  static TransactionData from_json(const toolbox::Json& json);
  // "TransactionData(id_tag='T', start=..., transaction_id=None, ...)".
  std::string repr() const;
  bool operator==(const TransactionData&) const = default;
};

// A transaction cut off by a power loss or a reset, as the recovery after a restart finds it.
struct DeadTransaction {
  std::int64_t connector_id;
  // The StopTransaction to queue (one without id for a start made offline), or none when its
  // StopTransaction already waits in the queue: then only the record is to be removed.
  std::optional<OutboundPayload> request;
};

class TransactionsCacheHandler;

// Refreshes the `last_alive` of one connector's record every 5 seconds while it runs; a failing
// pass is logged and the next one follows. Its wait ends at once on stop(). Its owner stops and
// joins it.
class UpdateTransactionThread : public toolbox::StopEventThread {
 public:
  static constexpr std::chrono::seconds KEEP_ALIVE_PERIOD{5};

  UpdateTransactionThread(TransactionsCacheHandler& transactions_cache, std::int64_t connector_id);
  ~UpdateTransactionThread() override;

  std::int64_t connector_id() const { return _conn_id; }

 protected:
  void run() override;

 private:
  TransactionsCacheHandler& _tc;
  const std::int64_t _conn_id;
};

// The running transaction of each connector in the hash "OCPP:transactions" of the persistent
// server (field: the OCPP connector id), with a keep-alive thread per cached transaction, so
// that a transaction cut by a power loss or a reset is closed after the restart. Nothing is held
// in memory, apart from the changes that the server refused (held with the outbound queue's
// held steps, OutboundHeld, and written to the server with them): the readers see them over the
// server's records. A record is changed in one compare-and-set step on the server, so a
// keep-alive never brings back a removed record nor undoes an id or a reason written meanwhile.
// Safe from any thread; stops and joins its keep-alive threads when it goes.
class TransactionsCacheHandler {
 public:
  static constexpr std::string_view TRANSACTIONS = "OCPP:transactions";

  // For tests: called by a keep-alive refresh between its read and its write; called once the
  // record of a transaction this process runs (a queued start, a kept-alive new record) is
  // written, before the call that wrote it returns.
  struct Seams {
    std::function<void(std::int64_t connector_id)> between_refresh_read_and_write;
    std::function<void(std::int64_t connector_id)> after_running_record_written;
  };

  TransactionsCacheHandler(std::string_view redis_persistent_sock,
                           MeasurerAdapter& measurer_adapter, Seams seams = {});
  ~TransactionsCacheHandler();
  TransactionsCacheHandler(const TransactionsCacheHandler&) = delete;
  TransactionsCacheHandler& operator=(const TransactionsCacheHandler&) = delete;

  // --- readers ---

  // Every readable record by its field (the connector id as text), in the store's order. A
  // record that cannot be read is logged and left out.
  std::vector<std::pair<std::string, TransactionData>> get_cached_transactions();
  // The connector's record; none without one, or when the stored JSON is no record (a stored
  // text that is not JSON raises dcf::ValueError).
  std::optional<TransactionData> get_cached_transaction(std::int64_t connector_id);
  // The connector of the first record with that id tag.
  std::optional<std::int64_t> get_conn_id_by_id_tag(std::string_view id_tag);
  // The connector and record of the first record with that transaction id, or (none, none).
  std::pair<std::optional<std::int64_t>, std::optional<TransactionData>> get_transaction_by_id(
      std::int64_t transaction_id);
  std::optional<std::int64_t> get_transaction_id(std::int64_t conn_id);
  std::optional<std::string> get_transaction_id_tag(std::int64_t conn_id);
  // Whether the connector has a record, whatever it holds.
  bool has_active_transaction(std::int64_t connector_id);

  // --- writers ---

  // Caches a new transaction (start = last_alive = now, UTC), replacing an earlier record and
  // stopping the connector's earlier keep-alive; with `update`, its keep-alive runs from before
  // the record is written, so that no look for dead records takes it for one.
  void add_transaction(std::int64_t connector_id, std::optional<std::int64_t> transaction_id,
                       const std::string& id_tag, bool update = true);
  // Writes the whole record, whatever was there.
  void update_transaction(std::int64_t conn_id, const TransactionData& transaction_data);
  // Deletes the record, then stops the connector's keep-alive (logging an error when none was
  // ever started).
  void remove_transaction(std::int64_t connector_id);
  // Applies `change` to the connector's record in one compare-and-set step (read again and
  // retried when the record changed meanwhile); false when there is no record.
  bool modify_transaction(std::int64_t connector_id,
                          const std::function<void(TransactionData&)>& change);

  // --- one step with the outbound queue ---

  // Queues the StartTransaction together with the connector's new record (no transaction id
  // yet, started at the request's timestamp, which tells the record of this start from a later
  // one) in one transaction of the server, its keep-alive running from before that step (a look
  // for dead records made meanwhile, at a registration, leaves it alone). Returns the uid.
  std::string queue_start_transaction(std::int64_t connector_id,
                                      const call::StartTransactionPayload& request,
                                      bool store_response);
  // Queues the StopTransaction (with or without id) together with the removal of the
  // connector's record in one transaction of the server, then stops the keep-alive. Returns the
  // uid.
  std::string queue_stop_transaction(std::int64_t connector_id, const OutboundPayload& request,
                                     bool store_response);

  // --- recovery after a restart, reset marking ---

  // One entry per cut-off record (no keep-alive of this process running: a start made offline
  // before the first registration is not cut off), in the store's order, stamped with the `end`
  // the charging process announced, or else with the end of the energy that the meter kept
  // (MeasurerAdapter::charge_end) when it lies within the transaction, or else with its last
  // keep-alive. Its meterStop is the meter as it stands now, where the next transaction of the
  // connector starts. Changes nothing.
  std::vector<DeadTransaction> get_dead_transactions();
  // Marks every record with `reason` and stops the keep-alive threads.
  void prepare_for_hard_reset(Reason reason = Reason::hard_reset);

  // --- keep-alive ---

  // Sets the record's last_alive to now (UTC) and meter_alive to the meter when the record still
  // exists; false otherwise.
  bool refresh_last_alive(std::int64_t connector_id);
  // Whether a keep-alive thread of the connector is registered and running.
  bool keep_alive_running(std::int64_t connector_id);

 private:
  // The stamp of a cut-off record's stop (see get_dead_transactions).
  std::string dead_stamp(std::int64_t connector_id, const TransactionData& record);
  std::optional<std::string> stored_text(std::int64_t connector_id);
  bool compare_and_set(std::int64_t connector_id, const std::string& expected,
                       const std::string& replacement);
  bool change_record(std::int64_t connector_id, const std::function<void(TransactionData&)>& change,
                     bool refresh);
  // The message with the change of the connector's record in one step of the server; both are
  // held when it refuses them, or while steps are held before them.
  std::string queue_in_one_step(std::int64_t connector_id, const OutboundPayload& payload,
                                bool store_response, RecordChange change);
  // The record written or removed; held when the server refuses it, or while changes of the
  // connector are held before it.
  void write_record(RecordChange change);
  void start_keep_alive(std::int64_t connector_id);
  void retire_keep_alive(std::int64_t connector_id);
  // Runs `write`, which puts the record of a transaction this process runs in the store, with
  // the connector's keep-alive running from before it: the look for dead records at a
  // registration skips the records of keep-alives that run, and would otherwise take the new one
  // for one cut off. A failed write retires the keep-alive again.
  void write_running_record(std::int64_t connector_id, const std::function<void()>& write);
  void stop_keep_alive(std::int64_t connector_id, bool must_exist);

  log::Logger& _log;
  redis_utils::RedisInterface _ri;
  MeasurerAdapter& _ma;
  OutboundMsgHandler _queue;
  const Seams _seams;
  std::mutex _threads_mutex;  // guards _update_last_alive_threads
  std::map<std::int64_t, std::unique_ptr<UpdateTransactionThread>> _update_last_alive_threads;
};

}  // namespace dcf::ocpp16
