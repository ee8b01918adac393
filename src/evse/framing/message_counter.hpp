#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "toolbox/singleton.hpp"

namespace dcf::evse::framing {

// How many messages of each kind (module id, sub id) the charging process has received in the
// connector's current session. One per process: a forked child counts on its own. Counts only
// grow within a session. Thread-safe; get_count never allocates.
//
// Between two sessions (from end_session() until begin_session(): while the connector returns to
// idle and its devices are reset) nothing counts, and a message taken in a session counts only
// while that session lasts: the late messages of an ended session count for no other.
class MessageCounter : public toolbox::ProcessSingleton<MessageCounter> {
 public:
  struct Entry {
    int mod_id;
    int sub_id;
    std::uint64_t count;
    bool operator==(const Entry&) const = default;
  };

  // The current session's number; none between two sessions.
  std::optional<std::uint64_t> session() const;
  // Counts the message in the current session; nothing between two sessions.
  void register_msg(int mod_id, int sub_id);
  // Counts the message only while `session` is still the current one.
  void register_msg(int mod_id, int sub_id, std::uint64_t session);
  // 0 for a pair not registered in the current session; never adds the pair.
  std::uint64_t get_count(int mod_id, int sub_id) const;
  // The session has ended: its counts are gone, and nothing counts until begin_session().
  void end_session();
  // A new session, from empty counts.
  void begin_session();
  // The same as begin_session().
  void reset() { begin_session(); }
  // A copy of the table, in the order of first registration.
  std::vector<Entry> entries() const;

 private:
  friend class toolbox::ProcessSingleton<MessageCounter>;
  MessageCounter();
  // Called with _lock held.
  void count(int mod_id, int sub_id);

  mutable std::mutex _lock;     // guards the three below
  std::vector<Entry> _counter;  // a handful of pairs: a walk beats a hash
  std::uint64_t _session = 0;
  bool _between_sessions = false;
};

}  // namespace dcf::evse::framing
