// SPDX-License-Identifier: MIT
#include "PauseProbe.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

namespace kel::test {

namespace {

thread_local PauseProbe* t_probe = nullptr;

boost::posix_time::time_duration untilDeadline(const timespec* p_deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t nanoseconds = (static_cast<int64_t>(p_deadline->tv_sec) - now.tv_sec) * 1000000000 +
                              (p_deadline->tv_nsec - now.tv_nsec);
  return boost::posix_time::microseconds(nanoseconds / 1000);
}

}  // namespace

ScopedPauseProbe::ScopedPauseProbe(PauseProbe& p_probe) { t_probe = &p_probe; }

ScopedPauseProbe::~ScopedPauseProbe() { t_probe = nullptr; }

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
  if (kel::test::PauseProbe* probe = kel::test::t_probe) {
    probe->pauses.push_back(kel::test::untilDeadline(p_deadline));
    if (probe->onPause) {
      probe->onPause(probe->pauses.size());
    }
    if (probe->failWith != 0) {
      return probe->failWith;
    }
    if (probe->skip) {
      return ETIMEDOUT;
    }
  }
  if (__interceptor_pthread_cond_timedwait != nullptr) {
    return __interceptor_pthread_cond_timedwait(p_cond, p_mutex, p_deadline);
  }
  const CondTimedwait real =
      realPthreadCondTimedwait != nullptr ? realPthreadCondTimedwait : lookUpCondTimedwait();
  return real(p_cond, p_mutex, p_deadline);
}
