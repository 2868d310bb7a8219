// SPDX-License-Identifier: MIT
// A probe on the pauses of one thread.
//
// Boost.Thread pauses a thread by a timed wait on a condition variable,
// pthread_cond_timedwait with a deadline on the monotonic clock. PauseProbe.cpp replaces that
// function for the test executable; on a thread that installed a PauseProbe it records each
// pause's length and can act at its start, skip the wait, or fail it. Everywhere else it
// forwards to the real function. Untimed waits, such as the one inside a join, are not seen.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace kel::test {

struct PauseProbe {
  std::vector<boost::posix_time::time_duration> pauses;  // lengths asked for, oldest first
  std::function<void(size_t)> onPause;  // called with the 1-based number of the pause
  bool skip = false;                    // time out at once instead of waiting
  int failWith = 0;                     // non-zero: fail the wait with this error number
};

// Installs a probe on the calling thread for its scope.
class ScopedPauseProbe {
 public:
  explicit ScopedPauseProbe(PauseProbe& p_probe);
  ~ScopedPauseProbe();
  ScopedPauseProbe(const ScopedPauseProbe&) = delete;
  ScopedPauseProbe& operator=(const ScopedPauseProbe&) = delete;
};

// The pauses that p_action made on the calling thread.
template <typename Action>
std::vector<boost::posix_time::time_duration> pausesOf(Action p_action) {
  PauseProbe probe;
  {
    const ScopedPauseProbe scoped(probe);
    p_action();
  }
  return probe.pauses;
}

}  // namespace kel::test
