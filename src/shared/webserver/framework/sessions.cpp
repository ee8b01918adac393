/*
 * Issues random session tokens and keeps the sessions in memory, in two lists ordered by use, with
 * one index from token to list position. A lookup checks expiry and moves the session to its
 * list's end; creating one sweeps out expired sessions, then evicts from the front until there is
 * room. The store's lock is taken before a session's own, never the other way round. Sessions
 * taken out are gathered under the store's lock, and their companions are told only after it is
 * released.
 */
#include "webserver/framework/sessions.hpp"

#include <sodium.h>

#include <stdexcept>
#include <utility>

#include "platform/clock.hpp"

namespace dcf::webserver::framework {

std::string random_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  // 32 bytes encode to 43 characters without padding; the macro's length also counts the
  // terminating NUL, which the return relies on.
  char text[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, bytes, sizeof bytes,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(bytes, sizeof bytes);
  return text;
}

Session::Session(std::string token, std::optional<std::string> user_id, std::size_t max_flashes)
    : _token(std::move(token)),
      _id(random_token()),
      _user_id(std::move(user_id)),
      _csrf_token(random_token()),
      _max_flashes(max_flashes),
      _last_used(platform::clock().steady_now()) {}

void Session::flash(std::string category, std::string message) {
  const std::lock_guard lock(_mutex);
  // With a bound of 0 the size check below would hold for an empty vector, and erasing its begin()
  // is undefined.
  if (_max_flashes == 0) {
    return;
  }
  if (_flashes.size() >= _max_flashes) {
    _flashes.erase(_flashes.begin());
  }
  _flashes.push_back({std::move(category), std::move(message)});
}

std::vector<Flash> Session::take_flashes() {
  const std::lock_guard lock(_mutex);
  return std::exchange(_flashes, {});
}

std::shared_ptr<SessionCompanion> Session::companion(
    std::string_view name, const std::function<std::shared_ptr<SessionCompanion>()>& make) {
  const std::lock_guard lock(_mutex);
  // end() has already handed over the companions to tell, so one attached later would never hear
  // of the end.
  if (_ended) {
    return nullptr;
  }
  for (const auto& [n, c] : _companions) {
    if (n == name) {
      return c;
    }
  }
  // Running `make` under the lock lets concurrent callers share one companion. It must therefore
  // not call this session's locking methods, as the mutex is not recursive.
  std::shared_ptr<SessionCompanion> made = make();
  _companions.emplace_back(std::string(name), made);
  return made;
}

Session::Companions Session::companions() {
  const std::lock_guard lock(_mutex);
  return _companions;
}

Session::Companions Session::end() {
  const std::lock_guard lock(_mutex);
  _ended = true;
  // Emptying the list means a second call returns nothing, so no companion is told twice.
  return std::exchange(_companions, {});
}

SessionStore::SessionStore(Limits limits) : _limits(limits) {
  if (sodium_init() < 0) {
    throw std::runtime_error("libsodium could not be initialised");
  }
}

bool SessionStore::expired(const Session& session,
                           std::chrono::steady_clock::time_point now) const {
  // The user is const and needs no lock; the last use does. The limit itself counts as expired: at
  // 1800 seconds idle, a session lives at 1799 and is gone at 1800.
  const auto limit = session.user_id() ? _limits.logged_in_idle : _limits.anonymous_lifetime;
  const std::lock_guard lock(session._mutex);
  return now - session._last_used >= limit;
}

std::shared_ptr<Session> SessionStore::find(std::string_view token) {
  if (token.empty()) {
    return nullptr;
  }
  const auto now = platform::clock().steady_now();
  std::shared_ptr<Session> session;
  Ended ended;
  {
    const std::lock_guard lock(_mutex);
    const auto it = _index.find(std::string(token));
    if (it == _index.end()) {
      return nullptr;
    }
    if (expired(**it->second.position, now)) {
      erase_locked(it, ended);
    } else {
      session = *it->second.position;
      {
        const std::lock_guard session_lock(session->_mutex);
        session->_last_used = now;
      }
      Lru& list = *it->second.list;
      // splice relinks the node without invalidating its iterator, so the index entry stays right.
      list.splice(list.end(), list, it->second.position);
    }
  }
  tell_ended(ended);
  if (session) {
    for (const auto& [name, companion] : session->companions()) {
      companion->used();
    }
  }
  return session;
}

bool SessionStore::logged_in(std::string_view token) const {
  if (token.empty()) {
    return false;
  }
  const auto now = platform::clock().steady_now();
  const std::lock_guard lock(_mutex);
  const auto it = _index.find(std::string(token));
  return it != _index.end() && it->second.list == &_logged_in &&
         !expired(**it->second.position, now);
}

std::shared_ptr<Session> SessionStore::create(std::optional<std::string> user_id,
                                              std::vector<Flash> carried) {
  auto session = std::make_shared<Session>(random_token(), std::move(user_id), _limits.max_flashes);
  for (Flash& f : carried) {
    session->flash(std::move(f.category), std::move(f.message));
  }
  const auto now = platform::clock().steady_now();
  Ended ended;
  {
    const std::lock_guard lock(_mutex);
    // Sweeping first keeps expired sessions from costing a live one its place.
    sweep_locked(now, ended);
    Lru& list = session->user_id() ? _logged_in : _anonymous;
    const std::size_t cap = session->user_id() ? _limits.max_logged_in : _limits.max_anonymous;
    // At a cap of 64 with 64 held, one goes and the new one makes 64 again. The empty check stops
    // the loop when the cap is 0.
    while (!list.empty() && list.size() >= cap) {
      erase_locked(_index.find(list.front()->token()), ended);
    }
    if (cap > 0) {
      list.push_back(session);
      _index.emplace(session->token(), Entry{&list, std::prev(list.end())});
    }
    // Without a cap, a session that is never kept: every request starts anew.
  }
  tell_ended(ended);
  return session;
}

void SessionStore::end(const Session& session) {
  Ended ended;
  {
    const std::lock_guard lock(_mutex);
    const auto it = _index.find(session.token());
    if (it != _index.end() && it->second.position->get() == &session) {
      erase_locked(it, ended);
    }
  }
  tell_ended(ended);
}

void SessionStore::end_logged_in_except(const Session* kept) {
  Ended ended;
  {
    const std::lock_guard lock(_mutex);
    for (auto it = _logged_in.begin(); it != _logged_in.end();) {
      // The iterator moves on before the erase, which would invalidate it; the copied pointer
      // keeps the token readable.
      const std::shared_ptr<Session> session = *it++;
      if (session.get() != kept) {
        erase_locked(_index.find(session->token()), ended);
      }
    }
  }
  tell_ended(ended);
}

std::size_t SessionStore::size() const {
  const std::lock_guard lock(_mutex);
  return _index.size();
}

void SessionStore::erase_locked(std::unordered_map<std::string, Entry>::iterator it, Ended& ended) {
  // The copy keeps the session alive once its list node is gone. The index entry goes last,
  // because the list and position are read through it.
  ended.push_back(*it->second.position);
  it->second.list->erase(it->second.position);
  _index.erase(it);
}

void SessionStore::sweep_locked(std::chrono::steady_clock::time_point now, Ended& ended) {
  // Each list is in the order of last use: the expired ones lead.
  for (Lru* list : {&_anonymous, &_logged_in}) {
    while (!list->empty() && expired(*list->front(), now)) {
      erase_locked(_index.find(list->front()->token()), ended);
    }
  }
}

void SessionStore::tell_ended(const Ended& ended) {
  for (const std::shared_ptr<Session>& session : ended) {
    for (const auto& [name, companion] : session->end()) {
      companion->ended();
    }
  }
}

}  // namespace dcf::webserver::framework
