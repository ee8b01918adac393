#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace dcf::redis_utils {
class RedisInterface;
}

// The live log is for a logged-in set-up page only. The set-up server hands such a page a
// ticket that names the page's session; the live-log server opens the stream for a handshake that
// brings an unused ticket from the origin the ticket was issued to while that session lives, uses
// the ticket up, and closes the stream once the session has ended. Tickets, and the record of the
// sessions that have asked for them, live on the volatile server, so that the two processes share
// them.
namespace dcf::log {

// A ticket is good for one opening within this time.
inline constexpr std::chrono::seconds LIVE_LOG_TICKET_LIFETIME{30};
// The query parameter of the opening request that carries the ticket.
inline constexpr std::string_view LIVE_LOG_TICKET_PARAMETER = "ticket";

// What a ticket was issued to.
struct LiveLogTicket {
  std::string origin;   // "http://<host>"
  std::string session;  // the set-up session's id
};

// A new ticket (64 hexadecimal digits) for a page of `origin` ("http://<host>") in the session
// `session`, kept for its lifetime.
std::string issue_live_log_ticket(const redis_utils::RedisInterface& ri, std::string_view origin,
                                  std::string_view session);

// What `ticket` was issued to, the ticket used up; none for a text that is no ticket and for one
// that is unknown, used or expired.
std::optional<LiveLogTicket> redeem_live_log_ticket(const redis_utils::RedisInterface& ri,
                                                    std::string_view ticket);

// The record of a session whose page may have the live log: the session lives for at most
// `lifetime` from now unless kept again; ended at once by end_live_log_session.
void keep_live_log_session(const redis_utils::RedisInterface& ri, std::string_view session,
                           std::chrono::seconds lifetime);
void end_live_log_session(const redis_utils::RedisInterface& ri, std::string_view session);
bool live_log_session_lives(const redis_utils::RedisInterface& ri, std::string_view session);

// The value of the ticket parameter in a request target ("/?ticket=..."); empty when it has
// none.
std::string ticket_of_target(std::string_view target);

}  // namespace dcf::log
