#include "src/evse/framing/framebacklog.hpp"

#include <algorithm>
#include <string>

#include "log/log_handler.hpp"

namespace dcf::evse::framing {

FrameBacklog::FrameBacklog() : _logger(log::LogHandler::instance().get_logger("FrameBacklog")) {}

void FrameBacklog::add_to_backlog(Frame frame) {
  const bool debug = _logger.is_enabled_for(log::DEBUG);
  if (debug) {
    std::string line = "Adding frame ";
    frame.append_str(line);
    line += " to backlog";
    _logger.debug(line);
  }
  const Key key{frame.mod_id(), frame.sub_id(), frame.req_id()};
  {
    std::lock_guard guard(_lock);
    const auto stored = std::find_if(_backlog.begin(), _backlog.end(),
                                     [&](const Entry& entry) { return entry.key == key; });
    if (stored != _backlog.end()) {
      stored->frame = std::move(frame);
    } else {
      _backlog.push_back(Entry{key, std::move(frame)});
    }
    ++_arrivals;
  }
  _arrival.notify_all();
  if (debug) {
    print();
  }
}

std::optional<Frame> FrameBacklog::get_matching_frame(const IdFilter& filter_req_id,
                                                      const IdFilter& filter_mod,
                                                      const IdFilter& filter_sub) {
  std::lock_guard guard(_lock);
  for (auto entry = _backlog.begin(); entry != _backlog.end(); ++entry) {
    if (filter_req_id.matches(entry->key.req_id) && filter_mod.matches(entry->key.mod_id) &&
        filter_sub.matches(entry->key.sub_id)) {
      std::optional<Frame> taken(std::move(entry->frame));
      _backlog.erase(entry);
      return taken;
    }
  }
  return std::nullopt;
}

bool FrameBacklog::discard(const Key& key) {
  std::lock_guard guard(_lock);
  const auto stored = std::find_if(_backlog.begin(), _backlog.end(),
                                   [&](const Entry& entry) { return entry.key == key; });
  if (stored == _backlog.end()) {
    return false;
  }
  _backlog.erase(stored);
  return true;
}

void FrameBacklog::report_dropped(std::string_view reason) {
  _logger.warning("Frame dropped on the module link: " + std::string(reason));
}

void FrameBacklog::reset() {
  std::lock_guard guard(_lock);
  _logger.info("Clearing frame backlog ...");
  _backlog.clear();
}

void FrameBacklog::print() {
  std::string listing = "Frame backlog:";
  {
    std::lock_guard guard(_lock);
    std::size_t position = 0;
    for (const Entry& entry : _backlog) {
      listing += "\n(";
      listing += std::to_string(position++);
      listing += ") ";
      entry.frame.append_str(listing);
    }
  }
  _logger.debug(listing);
}

void FrameBacklog::for_each(const std::function<void(const Frame&)>& visit) {
  std::lock_guard guard(_lock);
  for (const Entry& entry : _backlog) {
    visit(entry.frame);
  }
}

std::uint64_t FrameBacklog::arrivals() const {
  std::lock_guard guard(_lock);
  return _arrivals;
}

bool FrameBacklog::wait_for_arrival(std::uint64_t seen, std::chrono::nanoseconds span) {
  std::unique_lock guard(_lock);
  return _arrival.wait_for(guard, span, [&] { return _arrivals != seen; });
}

}  // namespace dcf::evse::framing
