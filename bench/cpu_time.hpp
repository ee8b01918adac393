#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

// The reading of a clock: a thread's or the process's CPU clock, or a wall clock; 0 when
// unreadable.
inline std::chrono::nanoseconds clock_time(clockid_t clock) {
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) {
    return std::chrono::nanoseconds(0);
  }
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

inline double clock_seconds(clockid_t clock) {
  return std::chrono::duration<double>(clock_time(clock)).count();
}

// CPU seconds of another thread of this process so far; 0 when unreadable.
inline double clock_seconds(std::thread& thread) {
  clockid_t clock{};
  if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0) {
    return 0;
  }
  return clock_seconds(clock);
}

// User and system CPU seconds of the whole process so far.
inline double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the live threads of another process so far (their scheduler statistics, in
// nanoseconds); 0 when unreadable.
inline double process_cpu_seconds(pid_t pid) {
  double seconds = 0;
  std::error_code ignored;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream file(task.path() / "schedstat");
    double ns = 0;
    if (file >> ns) {
      seconds += ns / 1e9;
    }
  }
  return seconds;
}
