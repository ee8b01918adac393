#pragma once

#include <mutex>

// The program's one fork guard. Every process-wide mutex that a thread may hold while another
// thread forks is registered here; the guard takes all of them before each fork and lets go of
// them after it in both processes, so that no child inherits one held by a thread it lacks.
//
// All registered mutexes are taken in one deadlock-free acquisition (block on one, try the rest,
// on a miss let go of everything and block on the busy one), so their users may take them in any
// order, across layers. Registering one again changes nothing. Registering is safe while another
// thread forks. The forking thread must hold none of the plain ones; a recursive one it holds is
// taken once more, and stays held by it while the fork waits for the others.
namespace dcf::platform {

void register_fork_guarded(std::mutex& m);
// Taken like a plain one; in the child the forking thread's new identity becomes the owner, so
// a hold the forking thread had before the fork goes on in the child.
void register_fork_guarded(std::recursive_mutex& m);

// Not taken before a fork (its holder may wait on guarded locks while it holds it); made anew,
// unlocked, in the child instead.
void register_fork_remade(std::recursive_mutex& m);

// For a registered mutex that dies before the process does; call it before destroying the
// mutex, holding no guarded lock. It waits while a fork waits for that mutex.
void forget_fork_guarded(const void* m);

// The id of the calling process, kept up to date across forks (no system call per use).
int current_pid();

}  // namespace dcf::platform
