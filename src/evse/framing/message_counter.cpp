#include "src/evse/framing/message_counter.hpp"

namespace dcf::evse::framing {

MessageCounter::MessageCounter() {
  // Room for every notification kind of a session, so that counting does not allocate.
  _counter.reserve(32);
}

std::optional<std::uint64_t> MessageCounter::session() const {
  std::lock_guard guard(_lock);
  if (_between_sessions) {
    return std::nullopt;
  }
  return _session;
}

void MessageCounter::register_msg(int mod_id, int sub_id) {
  std::lock_guard guard(_lock);
  if (!_between_sessions) {
    count(mod_id, sub_id);
  }
}

void MessageCounter::register_msg(int mod_id, int sub_id, std::uint64_t session) {
  std::lock_guard guard(_lock);
  if (!_between_sessions && session == _session) {
    count(mod_id, sub_id);
  }
}

void MessageCounter::count(int mod_id, int sub_id) {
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

void MessageCounter::end_session() {
  std::lock_guard guard(_lock);
  _counter.clear();
  if (!_between_sessions) {
    _between_sessions = true;
    ++_session;
  }
}

void MessageCounter::begin_session() {
  std::lock_guard guard(_lock);
  _counter.clear();
  if (!_between_sessions) {
    ++_session;
  }
  _between_sessions = false;
}

std::vector<MessageCounter::Entry> MessageCounter::entries() const {
  std::lock_guard guard(_lock);
  return _counter;
}

}  // namespace dcf::evse::framing
