// The floor of the idle station's processor time: one process whose threads do nothing but sleep
// at the periods at which the station's threads are paced while it is idle, so that the station's
// share over the floor's, measured in the same window, is what its threads cost beyond waking
// when they must.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/thread_name.hpp"

namespace dcf::bench {

// The threads that wake on a timer while the station is idle, and their periods: the pacing
// that each thread's own description gives it (a loop's pause, a read's time-out), at the period
// the station keeps it (never faster). Nothing else: a thread that wakes on a timer without such
// a pacing of its own (a writer that looks for work, a library's timed loop) is a cost that the
// station's share over the floor shows. Every other thread sleeps until something happens: a
// message, a frame, a line's edge, a stop.
struct Paced {
  const char* thread;  // the thread's name
  int count;           // how many such waits the station's threads make at that period
  double period_s;
};
inline constexpr Paced IDLE_FLOOR_PATTERN[] = {
    // Each charging process (two connectors): its main loop, the framing link's look for a
    // frame while the notification thread waits for one, the worker threads' pauses, and its
    // two change listeners' reads.
    {"Evse", 2, 0.1},
    {"MessageProcess", 2, 0.02},
    {"ChargeMeter", 2, 0.2},
    {"ControlPilot", 2, 0.2},
    {"EmergencyStop", 2, 0.2},
    {"CheckStopCondit", 2, 1.0},  // its checks paused: one wait of 1 s per step
    {"LedController", 2, 0.5},
    {"SendDCParameter", 2, 1.0},  // sending disabled: one wait of 1 s per step
    {"CfgChangeCb", 4, 1.0},
    {"SpiAdapter", 2, 1.0},  // an idle link's wait for the module's lines, read again each second
    // The supervisor: the reader's card wait (one REQA a pass), its change listeners, the
    // command API's listener, the cloud's two drain loops, the OCPP client's connection watch,
    // outbound queue and status loop, the housekeeping checks, the network tasks and the meter
    // value workers' slices.
    {"RfidThread", 1, 0.1},
    {"CfgChangeCb", 2, 1.0},
    {"ChargeboxApi-Li", 1, 0.5},
    {"CloudThread", 2, 1.0},
    {"OcppThreadMorla", 1, 1.0},
    {"OcppThreadMorla", 1, 0.5},
    {"OcppThreadMorla", 1, 2.0},
    {"SystemThread", 1, 15.0},
    {"SystemThread", 3, 60.0},
    {"network-task", 1, 5.0},
    {"network-task", 2, 15.0},
    {"network-task", 1, 60.0},
    {"sampled", 1, 10.0},
    {"clock_aligned_s", 1, 10.0},
};

// Starts the floor: a process whose threads sleep at the periods of IDLE_FLOOR_PATTERN, to
// absolute deadlines, until it is killed (or its parent ends).
inline pid_t start_idle_floor() {
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<std::thread> threads;
  for (const Paced& paced : IDLE_FLOOR_PATTERN) {
    for (int i = 0; i < paced.count; ++i) {
      threads.emplace_back([paced] {
        dcf::platform::name_this_thread(paced.thread);
        const auto period = std::chrono::nanoseconds(static_cast<long long>(paced.period_s * 1e9));
        timespec next{};
        ::clock_gettime(CLOCK_MONOTONIC, &next);
        for (;;) {
          const long long ns = next.tv_nsec + period.count();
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
