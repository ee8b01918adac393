/*
 * Runs remote start, stop and withdrawal through the adapter and checks the returned flag, the
 * logged lines and the state the authorisation is left in. Start and stop are tables of cases:
 * each row prepares a fresh fixture, computes the log line it expects, makes the call and
 * compares. The adapter takes OCPP connector ids, counted from 1, while the authorisation counts
 * from 0, so id 1 here is request 0 there. The order within a row matters, because some expected
 * lines come from calling the authorisation itself in the prepared state.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "src/authorization/exceptions.hpp"
#include "tests/src/ocpp/adapter_fixture.hpp"

namespace dcf::morlan::ocpp::testing {
namespace {

using authorization::AuthRequest;
using dcf::log::ERROR;
using dcf::log::INFO;
using Transactions = AdapterTest;

// The messages with their first lines only, and whether the last one carries a trace.
std::pair<std::vector<std::string>, bool> first_lines(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  bool traced = false;
  for (const std::string& message : messages) {
    // Without a line break `find` gives npos, and `substr(0, npos)` keeps the whole message.
    // `traced` is overwritten in each round, so {"a", "b\ntrace"} gives {"a", "b"} and true, and
    // an empty list gives false.
    const size_t end = message.find('\n');
    out.push_back(message.substr(0, end));
    traced = end != std::string::npos;
  }
  return {out, traced};
}

// The text of what the authorisation throws for `call`.
std::string refusal(const std::function<void()>& call) {
  // Makes the refused call directly to learn its text, so the tests need not repeat wording that
  // belongs to the authorisation.
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  // A call that unexpectedly succeeds yields this text, which then shows up in the mismatch of the
  // log lines.
  return "nothing thrown";
}

// One row of a start or stop table. `registered` is both the value the adapter must return and the
// switch for the checks on the authorisation's state afterwards.
struct Case {
  const char* name;
  std::function<void(AdapterTest&)> setup;
  int connector;  // OCPP id
  bool registered;
  // The error line, or none; asked for once the case is set up.
  std::function<std::string()> line;
};

// The lambda keeps its own copy of the line, so callers may pass a temporary.
std::function<std::string()> fixed(const std::string& line) {
  return [line] { return line; };
}

// Stores a request for connector 0, which is OCPP id 1. `change` runs before the store, so what it
// sets is already part of the stored request.
void open_request(AdapterTest& t, const std::function<void(AuthRequest&)>& change) {
  AuthRequest request = t.auth().create_authorization_request(0);
  change(request);
  t.auth()._store_auth_request(request);
}

// Captures nothing, so it serves both as a row's `setup` and as a direct call inside other
// set-ups.
const auto ocpp_on = [](AdapterTest& t) { t.set_switch("BASIC", "ocpp", 1); };

TEST_F(Transactions, StartRegistersTheTagOrLogsTheRefusal) {
  const std::string start_error = "start_transaction| Error handling remote start transaction. ";
  const std::vector<Case> cases = {
      {"OCPP off", [](AdapterTest& t) { open_request(t, [](AuthRequest&) {}); }, 1, false,
       fixed(start_error + "OCPP is not enabled")},
      {"connector already bound",
       [](AdapterTest& t) {
         ocpp_on(t);
         // A transaction already present in the request is what makes the connector count as
         // bound.
         open_request(t, [](AuthRequest& r) { r.ocpp_transaction.emplace("OLD"); });
       },
       1, false, fixed(start_error + "Connector already bound")},
      {"connector without request", ocpp_on, 1, false,
       fixed(start_error + "Connector 0 does not have associated authentication request")},
      {"connector the station lacks", ocpp_on, 3, false,
       [] {
         return "start_transaction| Unknown error handling remote start transaction. " +
                refusal([] {
                  // OCPP id 3 becomes connector 2 here (3 - 1); the direct call must use the same
                  // index as the adapter for the two texts to agree.
                  authorization::Authorization::instance().register_ocpp_start_transaction(2, "T");
                });
       }},
      {"bound", [](AdapterTest& t) { ocpp_on(t), open_request(t, [](AuthRequest&) {}); }, 1, true,
       fixed("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp for the test and will run TearDown after it, so this order keeps
    // the pairs balanced while giving each row a fresh fixture.
    TearDown();
    SetUp();
    c.setup(*this);
    // Evaluated before the adapter is called, so a direct call made for its text meets the state
    // that `setup` left.
    const std::string line = c.line();
    EXPECT_EQ(adapter().start_transaction(c.connector, "CARD-7"), c.registered);
    std::vector<std::string> lines = {
        "start_transaction| connector_id: " + std::to_string(c.connector) + " - id_tag: CARD-7"};
    // The connector and tag line is expected in refused cases too; an error follows it as the
    // second message.
    if (!line.empty()) {
      lines.push_back(line);
      EXPECT_EQ(adapter_log->lines().back().level, ERROR);
    }
    // Only an unexpected error comes with its trace.
    EXPECT_EQ(first_lines(adapter_log->messages()),
              std::make_pair(lines, line.find("Unknown error") != std::string::npos));
    EXPECT_TRUE(adapter_logged(INFO, lines.front()));
    if (c.registered) {
      EXPECT_TRUE(auth().is_authorized(0));
      EXPECT_EQ(auth().get_auth_request(0)->ocpp_transaction->id_tag, "CARD-7");
    }
  }
}

TEST_F(Transactions, StopEndsTheBindingOrLogsTheRefusal) {
  // These texts carry no method prefix, unlike the start's errors and the not-bound line; the
  // comparison is exact, so the difference matters.
  const std::string stop_error = "Error handling remote stop transaction. ";
  const std::string not_bound =
      "stop_transaction| connector 1 holds no charge to stop: its session has ended";
  const auto started = [](AdapterTest& t) {
    ocpp_on(t);
    open_request(t, [](AuthRequest&) {});
    ASSERT_TRUE(t.adapter().start_transaction(1, "CARD-7"));
  };
  const std::vector<Case> cases = {
      {"OCPP off", [](AdapterTest& t) { open_request(t, [](AuthRequest&) {}); }, 1, false,
       fixed(stop_error + "OCPP is not enabled")},
      // The session ended first (a car that stopped the charge): nothing left to stop, no error.
      {"connector not bound", [](AdapterTest& t) { ocpp_on(t), open_request(t, [](auto&) {}); }, 1,
       false, fixed(not_bound)},
      {"connector the station lacks", ocpp_on, 3, false,
       [] {
         return "Unknown error handling remote stop transaction. " + refusal([] {
                  authorization::Authorization::instance().register_ocpp_stop_transaction(2);
                });
       }},
      {"bound", started, 1, true, fixed("")},
  };
  // Whatever the second argument holds (the id tag, a transaction id, a stop reason).
  for (const std::string second : {"CARD-7", "1234", "Remote", ""}) {
    // Each of the four second arguments goes through all four rows, 16 runs in all, with the same
    // expectations: the argument must not influence the result.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " / " + second);
      TearDown();
      SetUp();
      c.setup(*this);
      const std::string line = c.line();
      // The "bound" set-up itself starts a transaction, which logs a line; clearing here leaves
      // only what the stop logs.
      adapter_log->clear();
      EXPECT_EQ(adapter().stop_transaction(c.connector, second), c.registered);
      const std::vector<std::string> lines =
          line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line};
      EXPECT_EQ(first_lines(adapter_log->messages()),
                std::make_pair(lines, line.find("Unknown error") != std::string::npos));
      if (!line.empty()) {
        // A stop that comes after the session's end is logged as INFO, the other refusals as
        // ERROR. Skipped for an empty line, where the log has no last entry to look at.
        EXPECT_EQ(adapter_log->lines().back().level, line == not_bound ? INFO : ERROR);
      }
      if (c.registered) {
        EXPECT_FALSE(auth().is_authorized(0));
        // A stop keeps the transaction in the request and gives it an end time, so the record can
        // still be read although the authorisation is gone.
        EXPECT_TRUE(auth().get_auth_request(0)->ocpp_transaction->end_timestamp.has_value());
      }
    }
  }
}

// At a start's time-out: taken back unless a car's session holds it; a failure is logged and
// leaves the start as it is.
TEST_F(Transactions, WithdrawTakesBackAStartNoSessionHolds) {
  ocpp_on(*this);
  open_request(*this, [](AuthRequest&) {});
  ASSERT_TRUE(adapter().start_transaction(1, "CARD-7"));
  EXPECT_TRUE(adapter().withdraw_start(1, "CARD-7"));
  EXPECT_FALSE(auth().is_authorized(0));

  // Stores a new request, this time with a session id; that id is the only difference from the
  // first half, and it turns the withdrawal into a refusal.
  open_request(*this, [](AuthRequest& r) { r.session_id = "3f2a9c0d5e7b1146"; });
  ASSERT_TRUE(adapter().start_transaction(1, "CARD-7"));
  EXPECT_FALSE(adapter().withdraw_start(1, "CARD-7"));
  EXPECT_TRUE(auth().is_authorized(0));
  adapter_log->clear();
  EXPECT_FALSE(adapter().withdraw_start(3, "CARD-7"));  // a connector the station lacks
  ASSERT_EQ(adapter_log->messages().size(), 1u);
  // Only the beginning is compared, since the text of the failure follows it.
  EXPECT_TRUE(adapter_log->messages()[0].starts_with(
      "withdraw_start| Could not withdraw the start of CARD-7. "));
}

}  // namespace
}  // namespace dcf::morlan::ocpp::testing
