/*
 * Tests how OCPP and payment transactions bind and release a connector, and how an OCPP start is
 * taken back. A table covers the refusals and checks, besides the exception and its text, that the
 * stored request is unchanged and the connector's lock is free again. The other tests lead a
 * connector through starts, lapses, replacements and ends by advancing the fixture's clock. A
 * start or an end needs its mode switched on and a request opened for the connector, whereas a
 * withdrawal also answers when there is no request.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "redis_utils/lock.hpp"
#include "tests/authorization/auth_fixture.hpp"

namespace dcf::authorization::testing {
namespace {

using dcf::log::DEBUG;

using Transactions = AuthTest;

// Whether the connector's lock can be taken at once (and gives it back).
bool lock_free(int conn_id) {
  // The key must be the one the operations lock. Under another name the attempt would succeed even
  // while they held theirs.
  redis_utils::Lock lock =
      volatile_ri().lock("auth:auth_req_lock-" + std::to_string(conn_id), {.blocking = false});
  if (!lock.acquire()) {
    return false;
  }
  // Without this the probe itself would keep the lock from the next operation.
  lock.release();
  return true;
}

TEST_F(Transactions, RefusalsStoreNothingAndFreeTheLock) {
  // Tells which of the two exception types a row expects, so a start refused with the exception
  // for an end fails.
  enum Kind { START, END };
  struct Case {
    const char* name;
    std::function<void(AuthTest&)> setup;
    std::function<void(Authorization&)> call;
    Kind kind;
    std::string what;
    // The line that announces the attempt. It must come first even when the call is refused, so it
    // has to be logged ahead of the checks.
    const char* first_line;
  };
  // Builds a setup that opens a request on connector 0, applies the change and stores the result.
  // With the empty change below, the request is open but unbound.
  const auto open = [](const std::function<void(AuthRequest&)>& change) {
    return [change](AuthTest&) {
      AuthRequest r = Authorization::instance().create_authorization_request(0);
      change(r);
      Authorization::instance()._store_auth_request(r);
    };
  };
  const auto none = [](AuthRequest&) {};
  const auto ocpp_on = [](AuthTest& t) { t.set_switch("BASIC", "ocpp", 1); };
  const auto payment_on = [](AuthTest& t) { t.set_switch("BASIC", "payment_mode", 1); };
  // Runs the two setups in order. The parameters are auto because each lambda has its own type,
  // and the captured copies let the result outlive the expression that built it.
  const auto both = [](auto a, auto b) {
    return [a, b](AuthTest& t) {
      a(t);
      b(t);
    };
  };
  const auto ocpp_start = [](Authorization& a) { a.register_ocpp_start_transaction(0, "TAG"); };
  const auto ocpp_stop = [](Authorization& a) { a.register_ocpp_stop_transaction(0); };
  const auto pmt_start = [](int64_t d) {
    return [d](Authorization& a) { a.register_pmt_start_transaction(0, d); };
  };
  const auto pmt_end = [](Authorization& a) { a.register_pmt_end_transaction(0); };
  const char* ocpp_start_line = "Registering ocpp start transaction. conn_id=0";
  const char* ocpp_end_line = "Registering ocpp end transaction. conn_id=0";
  const char* pmt_end_line = "Registering payment end transaction. conn_id=0";
  const std::string no_request = "Connector 0 does not have associated authentication request";
  // Some rows show which check comes first: with OCPP off and a transaction already bound, the
  // refusal names the switch. Others tell similar refusals apart: a card makes the connector
  // bound, so an OCPP end gets past "Connector not bound" and stops at the missing OCPP
  // transaction, while a payment end with nothing bound names the missing payment directly.
  const std::vector<Case> cases = {
      {"OCPP start, OCPP off, a transaction bound",
       open([](AuthRequest& r) { r.ocpp_transaction.emplace("T"); }), ocpp_start, START,
       "OCPP is not enabled", ocpp_start_line},
      {"OCPP end, OCPP off", open([](AuthRequest& r) { r.ocpp_transaction.emplace("T"); }),
       ocpp_stop, END, "OCPP is not enabled", ocpp_end_line},
      {"OCPP start, car whitelisted",
       both(ocpp_on, open([](AuthRequest& r) { r.whitelisted = true; })), ocpp_start, START,
       "Connector already bound", ocpp_start_line},
      {"OCPP start, payment bound",
       both(ocpp_on, open([](AuthRequest& r) { r.pmt_transaction.emplace(0, 60); })), ocpp_start,
       START, "Connector already bound", ocpp_start_line},
      {"OCPP end, nothing bound", both(ocpp_on, open(none)), ocpp_stop, END, "Connector not bound",
       ocpp_end_line},
      {"payment start, payment off", open(none), pmt_start(60), START,
       "Payment mode is not enabled",
       "Registering payment start transaction. conn_id=0, duration=60"},
      {"payment end, payment off", open(none), pmt_end, END, "Payment mode is not enabled",
       pmt_end_line},
      {"payment start, OCPP bound",
       both(payment_on, open([](AuthRequest& r) { r.ocpp_transaction.emplace("T"); })),
       pmt_start(60), START, "Connector already bound",
       "Registering payment start transaction. conn_id=0, duration=60"},
      {"payment end, no request", payment_on, pmt_end, END, no_request, pmt_end_line},
      // The cases without the record to change.
      {"OCPP start, no request", ocpp_on, ocpp_start, START, no_request, ocpp_start_line},
      {"payment start, no request", payment_on, pmt_start(60), START, no_request,
       "Registering payment start transaction. conn_id=0, duration=60"},
      {"OCPP end, bound by a card only",
       both(ocpp_on, open([](AuthRequest& r) { r.rfid_transaction.emplace(rfid::RfidTag("a1")); })),
       ocpp_stop, END, "Connector 0 has no OCPP transaction", ocpp_end_line},
      {"payment end, no payment", both(payment_on, open(none)), pmt_end, END,
       "Connector 0 has no payment transaction", pmt_end_line},
      // Durations whose charge would end before it started, or after the date range.
      {"negative duration", both(payment_on, open(none)), pmt_start(-1), START, "Invalid duration",
       "Registering payment start transaction. conn_id=0, duration=-1"},
      {"duration beyond the date range", both(payment_on, open(none)),
       pmt_start(std::numeric_limits<int64_t>::max()), START, "Invalid duration",
       "Registering payment start transaction. conn_id=0, duration=9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Switches and requests left by one row would change the outcome of the next, so each row gets
    // a new fixture.
    TearDown();
    SetUp();
    c.setup(*this);
    // Read after the setup, so it is the state that the refused call meets. It is null in the rows
    // that open no request, and must then still be null afterwards.
    const Json before = raw("auth:req-0");
    log->clear();
    try {
      c.call(auth());
      // Records the failure without leaving the loop, so the checks on the store and the lock
      // still run for this row.
      ADD_FAILURE() << "accepted";
    } catch (const StartTransactionException& e) {
      EXPECT_EQ(c.kind, START);
      EXPECT_EQ(e.what(), c.what);
    } catch (const EndTransactionException& e) {
      EXPECT_EQ(c.kind, END);
      EXPECT_EQ(e.what(), c.what);
    }
    EXPECT_EQ(raw("auth:req-0"), before);
    EXPECT_TRUE(lock_free(0));
    // An ASSERT, because front() on an empty list is undefined.
    ASSERT_FALSE(log->lines().empty());
    EXPECT_EQ(log->lines().front().message, c.first_line);
    EXPECT_EQ(log->lines().front().level, DEBUG);
  }
  // An unknown connector is reported as a KeyError, not as one of the two transaction exceptions.
  EXPECT_THROW(auth().register_pmt_end_transaction(2), KeyError);
}

TEST_F(Transactions, OcppStartsAndEnds) {
  set_switch("BASIC", "ocpp", 1);
  auth().create_authorization_request(1);
  auth().register_ocpp_start_transaction(1, "");  // an empty idTag never counts
  // Accepted although a transaction is already stored, since the one with the empty tag does not
  // bind the connector.
  auth().register_ocpp_start_transaction(1, "CARD-7");
  // The clock has not moved since the start, so this reading equals the stamp of the binding.
  const double first = clock.monotonic();
  EXPECT_EQ(auth().get_auth_request(1)->ocpp_transaction, OcppTransaction("CARD-7", first));
  // One second short of the limit, so the binding still holds and the next start is refused. The
  // further second brings its age to exactly 60 s, when it no longer does.
  clock.advance(59.0);
  EXPECT_THROW(auth().register_ocpp_start_transaction(1, "OTHER"), StartTransactionException);
  clock.advance(1.0);  // lapsed without a car session: replaced with a fresh stamp
  auth().register_ocpp_start_transaction(1, "OTHER");
  EXPECT_EQ(auth().get_auth_request(1)->ocpp_transaction, OcppTransaction("OTHER", first + 60.0));
  EXPECT_TRUE(auth().is_authorized(1));

  clock.advance(5.0);
  auth().register_ocpp_stop_transaction(1);
  const double ended = clock.monotonic();
  EXPECT_FALSE(auth().is_authorized(1));
  clock.advance(5.0);
  // An ended transaction no longer binds, so a second end is refused and the first end stamp
  // stays. A payment end, by contrast, can be repeated.
  EXPECT_THROW(auth().register_ocpp_stop_transaction(1), EndTransactionException);
  EXPECT_EQ(auth().get_auth_request(1)->ocpp_transaction->end_timestamp, ended);
}

// A start is taken back unless the car's session began under it; only the binding of that tag.
TEST_F(Transactions, AnOcppStartIsWithdrawnUnlessASessionHoldsIt) {
  set_switch("BASIC", "ocpp", 1);
  EXPECT_TRUE(auth().withdraw_ocpp_start_transaction(0, "T"));  // no request: nothing holds it
  auth().create_authorization_request(0);
  EXPECT_TRUE(auth().withdraw_ocpp_start_transaction(0, "T"));
  auth().register_ocpp_start_transaction(0, "T");
  // The tag differs from the bound one. The answer is True because no session holds a start for
  // OTHER, and the binding of T is left alone, as the next check shows.
  EXPECT_TRUE(auth().withdraw_ocpp_start_transaction(0, "OTHER"));
  EXPECT_TRUE(auth().is_authorized(0));
  clock.advance(3.0);
  EXPECT_TRUE(auth().withdraw_ocpp_start_transaction(0, "T"));
  // Withdrawing does not remove the transaction from the request but gives it an end stamp, which
  // stops it from authorizing.
  EXPECT_EQ(auth().get_auth_request(0)->ocpp_transaction->end_timestamp, clock.monotonic());
  EXPECT_FALSE(auth().is_authorized(0));
  clock.advance(1.0);
  EXPECT_TRUE(auth().withdraw_ocpp_start_transaction(0, "T"));  // ended already: unchanged
  EXPECT_EQ(auth().get_auth_request(0)->ocpp_transaction->end_timestamp, clock.monotonic() - 1.0);

  // A new request drops the ended transaction, so this half starts unbound.
  auth().create_authorization_request(0);
  auth().register_ocpp_start_transaction(0, "T");
  auth().register_charge_session(0, "3f2a9c0d5e7b1146", "0a1b");
  // Past the 60 s limit, but the session began at the moment of the start. The binding therefore
  // still holds, the withdrawal answers False and the connector stays authorized.
  clock.advance(90.0);
  EXPECT_FALSE(auth().withdraw_ocpp_start_transaction(0, "T"));
  EXPECT_TRUE(auth().is_authorized(0));
  EXPECT_TRUE(lock_free(0));
}

TEST_F(Transactions, PaymentStartsAndEnds) {
  set_switch("BASIC", "payment_mode", 1);
  // Both modes are on, so the refusal of the OCPP start below comes from the payment binding and
  // not from a switch.
  set_switch("BASIC", "ocpp", 1);
  auth().create_authorization_request(0);
  auth().register_pmt_start_transaction(0, 0);  // no time limit
  // Reads back as 0, not as an empty optional, so a payment without a limit can be told from no
  // payment at all.
  EXPECT_EQ(auth().get_charge_duration(0), 0);
  // A duration of 0 does not weaken the binding: the connector counts as bound and refuses the
  // OCPP start.
  EXPECT_THROW(auth().register_ocpp_start_transaction(0, "T"), StartTransactionException);
  clock.advance(61.0);  // lapsed: a new start replaces it
  auth().register_pmt_start_transaction(0, 5400);
  EXPECT_EQ(auth().get_auth_request(0)->pmt_transaction,
            PmtTransaction(0, 5400, clock.monotonic()));
  EXPECT_EQ(auth().get_charge_duration(0), 5400);

  auth().register_pmt_end_transaction(0);
  clock.advance(2.5);
  // A payment end asks just for a stored payment, not for one that is still running, so the second
  // call succeeds and moves the stamp by 2.5 s.
  auth().register_pmt_end_transaction(0);  // again: the stamp moves
  EXPECT_EQ(auth().get_auth_request(0)->pmt_transaction->end_timestamp, clock.monotonic());
  EXPECT_FALSE(auth().is_authorized(0));

  // An OCPP end on a connector bound by a payment moves the end of an earlier OCPP binding.
  auth().register_pmt_start_transaction(0, 60);
  AuthRequest r = *auth().get_auth_request(0);
  // Start 1.0 and end 2.0 make this a transaction that is already over. The connector is bound by
  // the payment alone, which lets the OCPP end through, and the stamp 2.0 is overwritten with the
  // present reading.
  r.ocpp_transaction.emplace("T", 1.0, 2.0);
  auth()._store_auth_request(r);
  auth().register_ocpp_stop_transaction(0);
  EXPECT_EQ(auth().get_auth_request(0)->ocpp_transaction->end_timestamp, clock.monotonic());
}

}  // namespace
}  // namespace dcf::authorization::testing
