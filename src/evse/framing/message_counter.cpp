#include "src/evse/framing/message_counter.hpp"

namespace dcf::evse::framing {

MessageCounter::MessageCounter() {
  // Room for every notification kind of a session, so that counting does not allocate.
  _counter.reserve(32);
}

void MessageCounter::register_msg(int mod_id, int sub_id) {
  std::lock_guard guard(_lock);
  for (Entry& entry : _counter) {
    if (entry.mod_id == mod_id && entry.sub_id == sub_id) {
      ++entry.count;
      return;
    }
  }
  _counter.push_back(Entry{mod_id, sub_id, 1});
}

std::uint64_t MessageCounter::get_count(int mod_id, int sub_id) const {
  std::lock_guard guard(_lock);
  for (const Entry& entry : _counter) {
    if (entry.mod_id == mod_id && entry.sub_id == sub_id) {
      return entry.count;
    }
  }
  return 0;
}

void MessageCounter::reset() {
  std::lock_guard guard(_lock);
  _counter.clear();
}

std::vector<MessageCounter::Entry> MessageCounter::entries() const {
  std::lock_guard guard(_lock);
  return _counter;
}

}  // namespace dcf::evse::framing
