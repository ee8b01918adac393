#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>

namespace dcf::cloudiot {

// Whether the error is the cancellation of the task that waited (the cloud thread stopping): no
// handler of ordinary errors may take it.
bool is_cancellation(const std::exception& error);

// Waits `duration` on a timer of the running loop without holding it; a cancellation of the
// task ends the wait with its error.
boost::asio::awaitable<void> pause(std::chrono::milliseconds duration);

}  // namespace dcf::cloudiot
