// SPDX-License-Identifier: MIT
// A probe on the pauses of one thread, or of the threads created while it is installed.
//
// Boost.Thread pauses a thread by a timed wait on a condition variable,
// pthread_cond_timedwait with a deadline on the monotonic clock. PauseProbe.cpp replaces that
// function for the test executable; on a thread that a PauseProbe watches it records each
// pause's length and can act at its start, skip the wait, or fail it. Everywhere else it
// forwards to the real function. Untimed waits, such as the one inside a join, are not seen.
//
// A probe watches either the thread that installs it, or the threads that pthread_create
// makes while it is installed (numbered by ThreadCreationFaults.cpp), such as the thread of an
// object started in its scope. Threads that were there before, the installing one among them,
// and threads made after its scope, are never seen. A probe on new threads is used under a
// lock that its scope takes too: its onPause runs under that lock and must not pause itself,
// and its fields can be read once the scope has ended or the threads it watched were joined.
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

// The threads whose pauses a ScopedPauseProbe shows to its probe.
enum class Watched {
  kCallingThread,  // the thread that installs it
  kNewThreads,     // the threads created, by any thread, while it is installed; one at a time
};

// Installs a probe for its scope.
class ScopedPauseProbe {
 public:
  explicit ScopedPauseProbe(PauseProbe& p_probe, Watched p_watched = Watched::kCallingThread);
  ~ScopedPauseProbe();
  ScopedPauseProbe(const ScopedPauseProbe&) = delete;
  ScopedPauseProbe& operator=(const ScopedPauseProbe&) = delete;

 private:
  const Watched m_watched;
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

// The harness for sliced waits: the pauses that p_action made on the calling thread, each
// skipped, so that a wait's slices and its result are seen without waiting. p_atPause, when
// given, is called as pause number p_at (counted from 1) begins: what it does, such as setting
// a stop flag, happens during that slice.
std::vector<boost::posix_time::time_duration> skippedPausesOf(
    const std::function<void()>& p_action, size_t p_at = 0,
    const std::function<void()>& p_atPause = {});

}  // namespace kel::test
