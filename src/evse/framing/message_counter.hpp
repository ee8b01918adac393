#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "toolbox/singleton.hpp"

namespace dcf::evse::framing {

// How many messages of each kind (module id, sub id) the charging process has received since it
// last returned to its initial state. One per process: a forked child counts on its own. Counts
// only grow between resets. Thread-safe; get_count never allocates.
class MessageCounter : public toolbox::ProcessSingleton<MessageCounter> {
 public:
  struct Entry {
    int mod_id;
    int sub_id;
    std::uint64_t count;
    bool operator==(const Entry&) const = default;
  };

  void register_msg(int mod_id, int sub_id);
  // 0 for a pair not registered since the last reset; never adds the pair.
  std::uint64_t get_count(int mod_id, int sub_id) const;
  // Empties the table.
  void reset();
  // A copy of the table, in the order of first registration.
  std::vector<Entry> entries() const;

 private:
  friend class toolbox::ProcessSingleton<MessageCounter>;
  MessageCounter();

  mutable std::mutex _lock;     // guards _counter
  std::vector<Entry> _counter;  // a handful of pairs: a walk beats a hash
};

}  // namespace dcf::evse::framing
