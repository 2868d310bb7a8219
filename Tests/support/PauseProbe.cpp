// SPDX-License-Identifier: MIT
#include "PauseProbe.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "ThreadCreationFaults.hpp"

namespace kel::test {

namespace {

thread_local PauseProbe* t_probe = nullptr;

// The probe on new threads, and the last creation made before it was installed: the threads
// numbered above it are watched. Set, cleared and used under g_newThreadsMutex, so that no
// pause is being recorded when its scope ends. The unlocked look at g_newThreadsProbe spares
// every other pause of the process that lock, which would order unrelated threads and so
// hide their races from the race detectors.
boost::mutex g_newThreadsMutex;
std::atomic<PauseProbe*> g_newThreadsProbe{nullptr};
uint64_t g_newThreadsAfter = 0;  // guarded by g_newThreadsMutex

boost::posix_time::time_duration untilDeadline(const timespec* p_deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t nanoseconds = (static_cast<int64_t>(p_deadline->tv_sec) - now.tv_sec) * 1000000000 +
                              (p_deadline->tv_nsec - now.tv_nsec);
  return boost::posix_time::microseconds(nanoseconds / 1000);
}

// Records a pause on p_probe and tells how it ends: 0 to wait as asked, else the result to
// give at once.
int observe(PauseProbe& p_probe, const timespec* p_deadline) {
  p_probe.pauses.push_back(untilDeadline(p_deadline));
  if (p_probe.onPause) {
    p_probe.onPause(p_probe.pauses.size());
  }
  if (p_probe.failWith != 0) {
    return p_probe.failWith;
  }
  return p_probe.skip ? ETIMEDOUT : 0;
}

// The same for the calling thread, if a probe on new threads watches it.
int observeNewThread(const timespec* p_deadline) {
  const boost::lock_guard<boost::mutex> guard(g_newThreadsMutex);
  PauseProbe* const probe = g_newThreadsProbe.load(std::memory_order_relaxed);
  if (probe == nullptr || ThreadCreationFaults::creationNumber() <= g_newThreadsAfter) {
    return 0;
  }
  return observe(*probe, p_deadline);
}

}  // namespace

ScopedPauseProbe::ScopedPauseProbe(PauseProbe& p_probe, const Watched p_watched)
    : m_watched(p_watched) {
  if (m_watched == Watched::kCallingThread) {
    t_probe = &p_probe;
    return;
  }
  const boost::lock_guard<boost::mutex> guard(g_newThreadsMutex);
  if (g_newThreadsProbe.load(std::memory_order_relaxed) != nullptr) {
    throw std::logic_error("a probe on new threads is installed already");
  }
  g_newThreadsAfter = ThreadCreationFaults::creations();
  g_newThreadsProbe.store(&p_probe, std::memory_order_release);
}

std::vector<boost::posix_time::time_duration> skippedPausesOf(
    const std::function<void()>& p_action, size_t p_at, const std::function<void()>& p_atPause) {
  PauseProbe probe;
  probe.skip = true;
  probe.onPause = [p_at, &p_atPause](size_t p_pause) {
    if (p_atPause && p_pause == p_at) {
      p_atPause();
    }
  };
  {
    const ScopedPauseProbe scope(probe);
    p_action();
  }
  return probe.pauses;
}

ScopedPauseProbe::~ScopedPauseProbe() {
  if (m_watched == Watched::kCallingThread) {
    t_probe = nullptr;
    return;
  }
  const boost::lock_guard<boost::mutex> guard(g_newThreadsMutex);
  g_newThreadsProbe.store(nullptr, std::memory_order_relaxed);
}

}  // namespace kel::test

using CondTimedwait = int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*);

// A sanitizer runtime in the executable defines this; forwarding to it keeps its view of
// the wait.
extern "C" int __interceptor_pthread_cond_timedwait(pthread_cond_t*, pthread_mutex_t*,
                                                    const timespec*) __attribute__((weak));

namespace {

CondTimedwait lookUpCondTimedwait() {
  return reinterpret_cast<CondTimedwait>(dlsym(RTLD_NEXT, "pthread_cond_timedwait"));
}

// Looked up while the program starts, before any thread can race on it; a call during static
// initialisation, still single-threaded, looks it up itself.
const CondTimedwait realPthreadCondTimedwait = lookUpCondTimedwait();

}  // namespace

extern "C" int pthread_cond_timedwait(pthread_cond_t* p_cond, pthread_mutex_t* p_mutex,
                                      const timespec* p_deadline) {
  int observed = 0;
  if (kel::test::PauseProbe* probe = kel::test::t_probe) {
    observed = kel::test::observe(*probe, p_deadline);
  } else if (kel::test::g_newThreadsProbe.load(std::memory_order_acquire) != nullptr) {
    observed = kel::test::observeNewThread(p_deadline);
  }
  if (observed != 0) {
    return observed;
  }
  if (__interceptor_pthread_cond_timedwait != nullptr) {
    return __interceptor_pthread_cond_timedwait(p_cond, p_mutex, p_deadline);
  }
  const CondTimedwait real =
      realPthreadCondTimedwait != nullptr ? realPthreadCondTimedwait : lookUpCondTimedwait();
  return real(p_cond, p_mutex, p_deadline);
}
