/*
 * Issues and redeems the one-time tickets that open the live log, and keeps the session records
 * beside them in Redis. A ticket is a random key whose value is a small JSON object with the
 * origin and the session. Redeeming it only reports what it was issued to; comparing the origin
 * and asking live_log_session_lives() are left to the caller.
 */
#include "log/live/live_log_ticket.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "redis_utils/redis_interface.hpp"
#include "toolbox/json.hpp"

namespace dcf::log {
namespace {

constexpr std::string_view KEY_PREFIX = "live_log_ticket:";
constexpr std::string_view SESSION_PREFIX = "live_log_session:";
constexpr std::size_t TICKET_BYTES = 32;

// Accepts just the form that issuing produces, 64 lowercase hexadecimal digits, so other text
// never becomes part of a key or costs a request.
bool is_ticket(std::string_view text) {
  return text.size() == 2 * TICKET_BYTES && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string key_of(std::string_view ticket) {
  return std::string(KEY_PREFIX) + std::string(ticket);
}

std::string session_key(std::string_view session) {
  return std::string(SESSION_PREFIX) + std::string(session);
}

}  // namespace

std::string issue_live_log_ticket(const redis_utils::RedisInterface& ri, std::string_view origin,
                                  std::string_view session) {
  // A repeated sodium_init() returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) {
    throw std::runtime_error("libsodium could not be initialised");
  }
  unsigned char bytes[TICKET_BYTES];
  randombytes_buf(bytes, sizeof bytes);
  // The extra byte is for the terminating NUL that sodium_bin2hex writes; the ticket string leaves
  // it out.
  char hex[2 * TICKET_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  const std::string ticket(hex, 2 * TICKET_BYTES);
  const toolbox::Json issued = {{"origin", origin}, {"session", session}};
  ri.set(key_of(ticket), toolbox::dump_json(issued),
         {.conversion = false, .ex = LIVE_LOG_TICKET_LIFETIME.count(), .nx = true});
  return ticket;
}

std::optional<LiveLogTicket> redeem_live_log_ticket(const redis_utils::RedisInterface& ri,
                                                    std::string_view ticket) {
  if (!is_ticket(ticket)) {
    return std::nullopt;
  }
  const std::string key = key_of(ticket);
  // Read and removed in one step: a ticket opens the stream once.
  const toolbox::Json stored = ri.client().execute_command({"GETDEL", key});
  // An unknown, used or expired key yields a null reply, not a string.
  if (!stored.is_string()) {
    return std::nullopt;
  }
  const std::optional<toolbox::Json> issued = toolbox::try_parse_json(stored.get<std::string>());
  // The key is already gone by now, so a value of the wrong shape uses up its ticket too.
  if (!issued || !issued->is_object() || !issued->contains("origin") ||
      !(*issued)["origin"].is_string() || !issued->contains("session") ||
      !(*issued)["session"].is_string()) {
    return std::nullopt;
  }
  return LiveLogTicket{(*issued)["origin"].get<std::string>(),
                       (*issued)["session"].get<std::string>()};
}

void keep_live_log_session(const redis_utils::RedisInterface& ri, std::string_view session,
                           std::chrono::seconds lifetime) {
  // Set without nx, so a repeated call replaces the record and starts its lifetime anew. The value
  // is not read back; the key's existence is what counts.
  ri.set(session_key(session), "1", {.conversion = false, .ex = lifetime.count()});
}

void end_live_log_session(const redis_utils::RedisInterface& ri, std::string_view session) {
  ri.delete_(session_key(session));
}

bool live_log_session_lives(const redis_utils::RedisInterface& ri, std::string_view session) {
  // An empty id is refused without asking the server, as its key would be the bare prefix.
  return !session.empty() && ri.exists({session_key(session)}) > 0;
}

// For "/?a=1&ticket=ab" the loop skips "a=1" and returns "ab". The first match wins, and the value
// is returned as it stands, without percent-decoding.
std::string ticket_of_target(std::string_view target) {
  const std::size_t query = target.find('?');
  if (query == std::string_view::npos) {
    return {};
  }
  std::string_view rest = target.substr(query + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    // Without a further '&', amp is npos and substr takes the whole rest.
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == LIVE_LOG_TICKET_PARAMETER) {
      return std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) {
      break;
    }
    rest = rest.substr(amp + 1);
  }
  return {};
}

}  // namespace dcf::log
