// The monotonic clock as the kernel saw it at its last tick: the timeline
// of std::chrono::steady_clock, behind it by a few milliseconds at most, and
// read without touching the hardware clock (several times cheaper on
// virtual machines).  For deadlines and intervals of many milliseconds that
// are checked on every request or every row.
#pragma once

#include <time.h>

#include <chrono>

namespace pelk::common {

inline std::chrono::steady_clock::time_point CoarseNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                      std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace pelk::common
