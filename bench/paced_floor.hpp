// A floor for the processor time of a part that is idle: a process whose threads do nothing but
// sleep, to absolute deadlines, at the periods at which the part's own threads are paced.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <thread>
#include <vector>

#include "bench/idle_floor.hpp"
#include "platform/thread_name.hpp"

namespace dcf::bench {

// Starts a process whose threads sleep at the periods of `pattern` until it is killed (or its
// parent ends); its pid.
inline pid_t start_paced_floor(std::initializer_list<Paced> pattern) {
  const std::vector<Paced> paces(pattern);
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<std::thread> threads;
  for (const Paced& paced : paces) {
    for (int i = 0; i < paced.count; ++i) {
      threads.emplace_back([paced] {
        dcf::platform::name_this_thread(paced.thread);
        const long long period_ns = static_cast<long long>(paced.period_s * 1e9);
        timespec next{};
        ::clock_gettime(CLOCK_MONOTONIC, &next);
        for (;;) {
          const long long ns = next.tv_nsec + period_ns;
          next.tv_sec += static_cast<time_t>(ns / 1000000000);
          next.tv_nsec = static_cast<long>(ns % 1000000000);
          ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
      });
    }
  }
  for (;;) {
    ::pause();
  }
}

}  // namespace dcf::bench
