#pragma once

#include <chrono>
#include <initializer_list>
#include <span>
#include <vector>

// The supervisor's signals: the handler only records the arrival on a self-pipe, and the main
// thread acts on it at its next check, also from inside a wait. A forked child starts with the
// default action for every recorded signal and without the pipe.
namespace dcf::app::stop_signals {

// Holds these signals back on the calling thread (and the threads it starts later) until they
// are recorded: one that arrives meanwhile waits, instead of taking its default action.
void hold(std::initializer_list<int> signals);
// Records these signals from now on (the pipe is made on the first call) and lets them through
// on the calling thread; one held back until now is recorded at once.
void record(std::initializer_list<int> signals);
// Gives these signals their default action again.
void restore_default(std::initializer_list<int> signals);

// Waits at most `timeout` (negative: without end) for a recorded signal, or for one of `also` to
// become readable; true when something is waiting to be taken.
bool wait(std::chrono::milliseconds timeout, std::span<const int> also = {});
// The signals recorded since the last call, in order of arrival.
std::vector<int> take();

}  // namespace dcf::app::stop_signals
