#pragma once

#include <string>
#include <string_view>

// Names the threads of the program as top, perf, gdb and /proc show them. The kernel keeps at
// most 15 characters of a thread's name.
namespace dcf::platform {

inline constexpr std::size_t THREAD_NAME_MAX = 15;

// The name a thread called `name` carries: `name` itself when it fits, else without a trailing
// "Thread", cut to THREAD_NAME_MAX characters.
std::string thread_name_of(std::string_view name);

// Gives the calling thread the name thread_name_of(name). Call it first thing in a new thread;
// a forked child's only thread carries the forking thread's name until it names itself.
void name_this_thread(std::string_view name) noexcept;

// The calling thread's name.
std::string this_thread_name();

}  // namespace dcf::platform
