#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dcf::webserver::framework {

// A one-time message for the next page a browser loads.
struct Flash {
  std::string category;
  std::string message;
};

// A random 256-bit token as 43 URL-safe characters (libsodium's generator).
std::string random_token();

// What is kept of a session outside this process (the live log's record of a logged-in
// session): told, outside the session store's lock, of each request that brings the session
// and, once, of the session's end (log-out, idle end, or room made for another).
class SessionCompanion {
 public:
  virtual ~SessionCompanion() = default;
  virtual void used() {}
  virtual void ended() = 0;
};

// The server side of one browser's session. Its cookie carries only the token; the user, the
// CSRF token and the one-time messages stay here. A session's user and tokens never change:
// logging in or out replaces the session.
class Session {
 public:
  Session(std::string token, std::optional<std::string> user_id, std::size_t max_flashes);

  const std::string& token() const { return _token; }
  // Names the session to other processes; unlike the token, it lets no one use the session.
  const std::string& id() const { return _id; }
  const std::optional<std::string>& user_id() const { return _user_id; }
  const std::string& csrf_token() const { return _csrf_token; }

  // The companion attached under `name`, made by `make` and attached when there is none yet;
  // nullptr once the session has ended.
  std::shared_ptr<SessionCompanion> companion(
      std::string_view name, const std::function<std::shared_ptr<SessionCompanion>()>& make);

  // Keeps the message; the oldest is dropped beyond the session's bound.
  void flash(std::string category, std::string message);
  // The waiting messages, in order, removed from the session.
  std::vector<Flash> take_flashes();

 private:
  friend class SessionStore;
  using Companions = std::vector<std::pair<std::string, std::shared_ptr<SessionCompanion>>>;
  // The companions to tell of a use.
  Companions companions();
  // Marks the session ended; the companions to tell.
  Companions end();

  const std::string _token;
  const std::string _id;
  const std::optional<std::string> _user_id;
  const std::string _csrf_token;
  const std::size_t _max_flashes;
  mutable std::mutex _mutex;  // guards the members below
  std::vector<Flash> _flashes;
  std::chrono::steady_clock::time_point _last_used;
  Companions _companions;
  bool _ended = false;
};

// Every session of the web process. Anonymous sessions end an hour after their last use and
// are capped in number (the least recently used one goes first); logged-in sessions end at
// log-out or after half an hour without a request, and are capped apart, so that a flood of
// anonymous ones never ends a logged-in one. An expired session is taken out when it is next
// looked for or when a session is made; its companions are told then.
// Thread-safe. Time comes from the program's clock.
class SessionStore {
 public:
  struct Limits {
    std::size_t max_anonymous = 1000;
    std::size_t max_logged_in = 64;
    std::chrono::seconds anonymous_lifetime{3600};
    // The usual idle limit of an administration page: the set-up page asks for its values while
    // a tab is shown, so an open page stays logged in, and one left alone ends by itself.
    std::chrono::seconds logged_in_idle{30 * 60};
    std::size_t max_flashes = 10;
  };

  SessionStore() : SessionStore(Limits{}) {}
  explicit SessionStore(Limits limits);

  // The live session of a token, marked as used; nullptr for an unknown or expired one.
  std::shared_ptr<Session> find(std::string_view token);
  // Whether a token names a live logged-in session; the session is not marked as used.
  bool logged_in(std::string_view token) const;
  // A new session for `user_id` (anonymous without), holding `carried` messages.
  std::shared_ptr<Session> create(std::optional<std::string> user_id,
                                  std::vector<Flash> carried = {});
  // Ends a session: its token is unknown from now on.
  void end(const Session& session);
  // Ends every logged-in session but `kept` (none: every one), as a change of the credentials
  // must: a login made with the old ones gives no access after it.
  void end_logged_in_except(const Session* kept);
  std::size_t size() const;
  const Limits& limits() const { return _limits; }

 private:
  using Lru = std::list<std::shared_ptr<Session>>;
  struct Entry {
    Lru* list;
    Lru::iterator position;
  };
  using Ended = std::vector<std::shared_ptr<Session>>;
  // Takes a session out; it is added to `ended`, whose companions are told once the lock is
  // released.
  void erase_locked(std::unordered_map<std::string, Entry>::iterator it, Ended& ended);
  void sweep_locked(std::chrono::steady_clock::time_point now, Ended& ended);
  static void tell_ended(const Ended& ended);
  bool expired(const Session& session, std::chrono::steady_clock::time_point now) const;

  const Limits _limits;
  mutable std::mutex _mutex;  // guards the lists and the index
  Lru _anonymous;             // least recently used first
  Lru _logged_in;
  std::unordered_map<std::string, Entry> _index;
};

}  // namespace dcf::webserver::framework
