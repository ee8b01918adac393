#pragma once

#include <mutex>

namespace dcf::log {

// The logging core's fork guard (it sits below the toolbox's own). Before a fork the outer locks
// are taken in rank order, then every leaf lock; after it they are released in both processes,
// so no child inherits one of them held. Emission locks of handlers are not taken (a handler may
// wait on locks of other layers while it holds one); the child makes them afresh instead.
enum class ForkRank { factory = 0, registry = 1, config = 2 };
inline constexpr int kForkRanks = 3;

// An outer lock: the code may take a lock of a higher rank or a leaf lock while holding it.
void fork_guard_outer(std::mutex& m, ForkRank rank);
// A leaf lock: nothing else is taken while it is held.
void fork_guard_leaf(std::mutex& m);
// A handler's emission lock: made anew (unlocked) in a forked child.
void fork_guard_reset_in_child(std::recursive_mutex& m);
// For leaf and emission locks that die before the process does.
void fork_guard_forget(const void* m);

// The id of the calling process, kept up to date across forks (no system call per record).
int current_pid();

}  // namespace dcf::log
