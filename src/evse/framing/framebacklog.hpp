#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "src/evse/framing/framingapidef.hpp"
#include "src/evse/framing/id_filter.hpp"

namespace dcf::evse::framing {

// The store in which received frames wait until a caller takes them: at most one frame per key
// (module id, sub id, request id), kept in the order the keys were entered. A frame under a key
// already present replaces the stored one in its place; a key entered again after removal goes to
// the end. Each frame goes to exactly one taker. Thread-safe.
class FrameBacklog {
 public:
  struct Key {
    std::uint8_t mod_id;
    std::uint8_t sub_id;
    std::uint8_t req_id;
    bool operator==(const Key&) const = default;
  };

  FrameBacklog();
  FrameBacklog(const FrameBacklog&) = delete;
  FrameBacklog& operator=(const FrameBacklog&) = delete;

  // Files a received frame and wakes the threads waiting for an arrival.
  void add_to_backlog(Frame frame);
  // Removes and returns the first stored frame whose request id, module id and sub id pass the
  // three filters (an absent filter passes every value, an empty one none).
  std::optional<Frame> get_matching_frame(const IdFilter& filter_req_id, const IdFilter& filter_mod,
                                          const IdFilter& filter_sub);
  // Drops the frame filed under `key`, if any; true when there was one.
  bool discard(const Key& key);
  // A frame lost on the link (one received and not filed, or one not sent): a warning naming
  // why, on this logger, which the shipped log levels show (unlike the link's own).
  void report_dropped(std::string_view reason);
  // Drops every stored frame, with the info line "Clearing frame backlog ...".
  void reset();
  // Writes the listing "Frame backlog:" and one line per frame at debug level.
  void print();
  // Calls `visit` for each stored frame in store order, with the backlog locked meanwhile.
  void for_each(const std::function<void(const Frame&)>& visit);

  // The count of frames filed so far; a waiter reads it before its poll and hands it to
  // wait_for_arrival.
  std::uint64_t arrivals() const;
  // Waits until a frame was filed after `seen` arrivals, or `span` passed (real time); true
  // when a frame arrived.
  bool wait_for_arrival(std::uint64_t seen, std::chrono::nanoseconds span);

 private:
  struct Entry {
    Key key;
    Frame frame;
  };

  log::Logger& _logger;
  mutable std::mutex _lock;  // guards _backlog and _arrivals; no operation takes it twice
  std::condition_variable _arrival;
  std::vector<Entry> _backlog;  // in the order the keys were entered
  std::uint64_t _arrivals = 0;
};

}  // namespace dcf::evse::framing
