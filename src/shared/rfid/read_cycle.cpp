// RfidHandler: one pass of the reader thread, the read of a card and its announcement.
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "redis_utils/reply.hpp"
#include "rfid/handler.hpp"
#include "toolbox/repr.hpp"

namespace dcf::rfid {
namespace {

// Checks the registration window and, when it is open at the reader's clock reading ARGV[1],
// closes it in the same step; answers the window's name (false for a closed window). So no second
// card can be stored under one window's name. A window hash that is gone (the volatile server
// restarted) counts as closed.
constexpr std::string_view kTakeWindow = R"(
local timeout = redis.call('HGET', KEYS[1], 'timeout')
if not timeout or not tonumber(timeout) then
  return false
end
if tonumber(ARGV[1]) < tonumber(timeout) then
  local tag = redis.call('HGET', KEYS[1], 'tag')
  redis.call('HSET', KEYS[1], 'timeout', '0', 'tag', 'null')
  if not tag then
    return 'null'
  end
  return tag
end
return false
)";

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr uint8_t kCascadeTag = 0x88;
// The select codes of cascade levels 1, 2 and 3.
constexpr uint8_t kSel[] = {mfrc522::RFID::act_select, mfrc522::RFID::act_anticl2,
                            mfrc522::RFID::act_anticl3};

std::string tag_id_of(std::span<const uint8_t> uid) {
  std::string id;
  id.reserve(uid.size() * 2);
  for (uint8_t byte : uid) {
    id += kHexDigits[byte >> 4];
    id += kHexDigits[byte & 0x0F];
  }
  return id;
}

}  // namespace

void RfidHandler::handle_rfid_loop(const toolbox::Event* stop) {
  _run_requested_calibration(stop);
  _reader_detection_check();
  _configure_antenna_gain(stop);
  if (std::optional<std::string> id = read_tag(1, stop); id && !id->empty()) {
    _process_tag_read(*id);
  }
}

std::optional<std::string> RfidHandler::read_tag(double timeout, const toolbox::Event* stop) {
  if (!_reader) {
    throw dcf::RuntimeError("Reader has not been set");
  }
  try {
    _reader->wait_for_tag(timeout, stop);
  } catch (const dcf::TimeoutError&) {
    return std::nullopt;
  } catch (const WaitStopped&) {
    return std::nullopt;
  }
  // The card that answered the wait may leave the field before it is read, as a card taken
  // away does in the middle of some pass: a step that nothing answers then ends the pass as one
  // without a card. Only an answer that is wrong is a read error.
  struct Quiet {
    RfidRC522& reader;
    explicit Quiet(RfidRC522& r) : reader(r) { reader.set_quiet_unanswered(true); }
    ~Quiet() { reader.set_quiet_unanswered(false); }
  } quiet(*_reader);
  const auto fails = [this](bool error, const char* what) {
    if (!error) {
      return false;
    }
    if (_reader->last_unanswered()) {
      _logger.debug("The card left the field before it was read");
      return true;
    }
    throw RfidReadException(what);
  };
  if (fails(_reader->request().first, "Error reading rfid tag")) {
    return std::nullopt;
  }
  auto [error, uid] = _reader->anticoll();
  if (fails(error, "Anticoll error reading rfid tag")) {
    return std::nullopt;
  }
  // A level that begins with the cascade tag holds three UID bytes and leads, once selected, to
  // the next level; the last level holds four.
  std::vector<uint8_t> full;
  for (size_t level = 0; uid[0] == kCascadeTag && level + 1 < std::size(kSel); ++level) {
    if (fails(_reader->select_tag(uid, kSel[level]), "Could not select tag")) {
      return std::nullopt;
    }
    full.insert(full.end(), uid.begin() + 1, uid.begin() + 4);
    auto [extended_error, extended] = _reader->read_extended_bytes(kSel[level + 1]);
    if (fails(extended_error, "Could not read extended bytes")) {
      return std::nullopt;
    }
    uid = std::move(extended);
  }
  full.insert(full.end(), uid.begin(), uid.begin() + 4);
  return tag_id_of(full);
}

void RfidHandler::_process_tag_read(const std::string& rfid_tag_id) {
  platform::Clock& clock = platform::clock();
  const double current_time = clock.monotonic();
  if (_last_tag && _last_tag->id == rfid_tag_id &&
      current_time - _last_tag->timestamp < _tag_duplication_time) {
    _logger.debug("Ignoring duplicate tag read for tag_id: " + rfid_tag_id);
    return;
  }
  _last_tag = LastTag{rfid_tag_id, current_time};
  _logger.info("Read RFID card: " + rfid_tag_id);

  // The window: checked and closed in one step on the server.
  const std::string now_text = toolbox::format_float(clock.monotonic());
  const redis_utils::ReplyPtr window =
      _ri_volatile.client().command({"EVAL", kTakeWindow, "1", _reg_mode_key, now_text});
  bool registered = false;
  if (window && window->type == REDIS_REPLY_STRING) {
    registered = true;
    const std::string name(window->str, window->len);
    RfidTag tag{rfid_tag_id, name == "null" ? std::nullopt : std::optional<std::string>(name)};
    register_tag(tag);
  }

  bool local = true;
  try {
    (void)fetch_tag(rfid_tag_id);
  } catch (const RfidTagNotFound&) {
    local = false;
  }
  if (automatic_registration_enabled() && !local) {
    _logger.info("Fabrication period is enabled. Registering tag automatically ...");
    RfidTag tag{rfid_tag_id, "fab-" + rfid_tag_id};
    register_tag(tag);
  }

  Json announcement = Json::object();
  announcement["tag_id"] = rfid_tag_id;
  announcement["registered"] = registered;
  announcement["local"] = local;
  _ri_volatile.publish(TAG_CHANNEL, announcement);
}

void RfidHandler::set_rfid_read_cb(NamedCallback callback) {
  _logger.debug("Setting RFID read callback: " + callback.name);
  start_listener(TAG_CHANNEL, std::move(callback));
}

void RfidHandler::start_listener(std::string_view channel, NamedCallback callback) {
  auto listener = std::make_unique<redis_utils::ListenerThread>(
      _ri_volatile.subscribe_in_thread(channel, std::move(callback.fn)));
  static const bool at_exit_registered = std::atexit(&RfidHandler::stop_listeners_at_exit) == 0;
  (void)at_exit_registered;
  std::lock_guard guard(_listeners_mutex);
  if (_listeners_pid != ::getpid()) {
    for (auto& inherited : _listeners) {
      (void)inherited.release();  // a parent's threads: not running here
    }
    _listeners.clear();
    _listeners_pid = ::getpid();
  }
  listener->start();
  _listeners.push_back(std::move(listener));
  _listening = this;
}

void RfidHandler::stop_listeners() {
  std::vector<std::unique_ptr<redis_utils::ListenerThread>> listeners;
  {
    std::lock_guard guard(_listeners_mutex);
    if (_listeners_pid != ::getpid()) {
      return;
    }
    listeners.swap(_listeners);
  }
  for (auto& listener : listeners) {
    listener->stop();
  }
  listeners.clear();  // joins
}

void RfidHandler::stop_listeners_at_exit() {
  if (_listening != nullptr) {
    _listening->stop_listeners();
  }
}

}  // namespace dcf::rfid
