#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "sim/central_system/frames.hpp"
#include "sim/central_system/handshake.hpp"
#include "sim/central_system/link.hpp"
#include "sim/central_system/record.hpp"
#include "sim/central_system/script.hpp"
#include "sim/central_system/transactions.hpp"
#include "toolbox/wakeup.hpp"

namespace dcf::sim::central_system {

// What the sessions of one central system share. All of it lives on the loop's one thread.
struct Shared {
  Record& record;
  Script script;
  TransactionBook transactions;
  std::set<std::size_t> fired;      // the once-only triggers of the script in force that fired
  std::uint64_t script_number = 0;  // counts the scripts put in force
  // Actions whose next calls close the connection instead of being answered, with how many.
  std::map<std::string, int> close_on;
  // The calls of each action that the script in force answered so far, over every connection.
  std::map<std::string, int> calls_by_action;

  // Answers by `next` from now on.
  void use(Script next) {
    script = std::move(next);
    fired.clear();
    calls_by_action.clear();
    ++script_number;
    if (script.transaction_id_base()) {
      transactions.set_base(*script.transaction_id_base());
    }
  }
};

// One charge point's websocket connection: records every message, answers its calls by the
// script, and carries the calls that the control interface sends, each waiting for its answer.
// Held by shared pointers: every coroutine that works on a session holds it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(int number, Opening opening, std::unique_ptr<Link> link, Shared& shared);

  // Reads and answers until the connection ends, then records its closing.
  boost::asio::awaitable<void> run();

  // Sends one text message as it stands, in turn with the other messages; false when the
  // connection is gone.
  boost::asio::awaitable<bool> send(std::string text);

  // Sends a Call and waits up to `patience` for its answer: the answer frame's text. Throws
  // std::runtime_error when none comes in time or the connection ends first.
  boost::asio::awaitable<std::string> call(std::string unique_id, std::string action, Json payload,
                                           std::chrono::milliseconds patience);

  // Closes the TCP connection without a close frame.
  void drop() { _link->drop(); }

  // The closing handshake from this side, with `code` (the server stops).
  boost::asio::awaitable<void> close(std::uint16_t code);

  int number() const { return _number; }
  const Opening& opening() const { return _opening; }
  bool open() const { return _open; }

 private:
  // Answers the call as `scripted` says (null: the action is not known).
  boost::asio::awaitable<void> answer(IncomingCall call, std::optional<ScriptedAnswer> scripted);
  void take_answer(const Json& unique_id, const std::string& text);
  // Sends the calls of the triggers that a frame of the charge point matches.
  void fire_triggers(const boost::asio::any_io_executor& executor, Trigger::On on,
                     const std::string& action, const Json& payload);
  boost::asio::awaitable<void> send_triggered(Trigger trigger, std::size_t index);

  const int _number;
  const Opening _opening;
  std::unique_ptr<Link> _link;
  Shared& _shared;
  bool _open = true;
  bool _closing = false;  // this side began the closing handshake
  std::uint16_t _close_code = 0;
  std::optional<boost::system::error_code> _close_result;  // once that handshake ended
  toolbox::Wakeup _closed;
  bool _writing = false;  // a message is being written; the others wait their turn
  toolbox::Wakeup _write_turn;
  // The calls sent from here that wait for their answer, by unique id: the answer frame once it
  // came.
  std::map<std::string, std::optional<std::string>> _waiting;
  toolbox::Wakeup _answers;
  // The actions of the calls sent from here that were not answered yet, by unique id.
  std::map<std::string, std::string> _sent_actions;
};

}  // namespace dcf::sim::central_system
