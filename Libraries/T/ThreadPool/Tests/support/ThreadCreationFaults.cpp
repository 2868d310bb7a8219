#include "ThreadCreationFaults.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kel::test {

namespace {

thread_local bool t_enabled = false;

std::atomic<uint64_t> g_failNext{0};
std::atomic<uint64_t> g_failEvery{0};
std::atomic<uint64_t> g_attempts{0};
std::atomic<uint64_t> g_injected{0};

// Built as a library of its own and preloaded into a program (LD_PRELOAD), this file lets a
// test make every thread creation of that program fail, on every thread, without touching
// the program: it reads KEL_TEST_FAIL_EVERY_THREAD_CREATION once, when the library loads.
// Linked into a test executable it changes nothing unless that variable is set.
bool failEveryCreationRequested() {
  const char* value = std::getenv("KEL_TEST_FAIL_EVERY_THREAD_CREATION");
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

const bool g_failEveryCreation = failEveryCreationRequested();

bool decideFailure() {
  const uint64_t attempt = ++g_attempts;
  uint64_t next = g_failNext.load();
  while (next > 0) {
    if (g_failNext.compare_exchange_weak(next, next - 1)) {
      return true;
    }
  }
  const uint64_t every = g_failEvery.load();
  return every != 0 && attempt % every == 0;
}

// Whether the creation being attempted on the calling thread fails; counts it if so.
bool failureDue() {
  if (g_failEveryCreation) {
    ++g_attempts;
    ++g_injected;
    return true;
  }
  if (!t_enabled || !decideFailure()) {
    return false;
  }
  ++g_injected;
  return true;
}

}  // namespace

void ThreadCreationFaults::enableOnThisThread() { t_enabled = true; }

void ThreadCreationFaults::disableOnThisThread() { t_enabled = false; }

void ThreadCreationFaults::failNext(uint64_t p_count) { g_failNext = p_count; }

void ThreadCreationFaults::failEvery(uint64_t p_n) {
  g_attempts = 0;
  g_failEvery = p_n;
}

void ThreadCreationFaults::reset() {
  g_failNext = 0;
  g_failEvery = 0;
  g_attempts = 0;
  g_injected = 0;
}

uint64_t ThreadCreationFaults::attempts() { return g_attempts; }

uint64_t ThreadCreationFaults::injected() { return g_injected; }

ScopedThreadCreationFaults::ScopedThreadCreationFaults() {
  ThreadCreationFaults::reset();
  ThreadCreationFaults::enableOnThisThread();
}

ScopedThreadCreationFaults::~ScopedThreadCreationFaults() {
  ThreadCreationFaults::disableOnThisThread();
  ThreadCreationFaults::reset();
}

}  // namespace kel::test

using StartRoutine = void* (*)(void*);
using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, StartRoutine, void*);

// A sanitizer runtime linked into the executable defines this; calling it keeps the
// sanitizer's bookkeeping of new threads.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, StartRoutine, void*)
    __attribute__((weak));

namespace {

PthreadCreate lookUpPthreadCreate() {
  return reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
}

// Looked up while the program starts, before any thread can race on it; a call during static
// initialisation, still single-threaded, looks it up itself.
const PthreadCreate realPthreadCreate = lookUpPthreadCreate();

}  // namespace

extern "C" int pthread_create(pthread_t* p_thread, const pthread_attr_t* p_attr,
                              StartRoutine p_start, void* p_arg) noexcept {
  if (kel::test::failureDue()) {
    return EAGAIN;
  }
  if (__interceptor_pthread_create != nullptr) {
    return __interceptor_pthread_create(p_thread, p_attr, p_start, p_arg);
  }
  const PthreadCreate real =
      realPthreadCreate != nullptr ? realPthreadCreate : lookUpPthreadCreate();
  return real(p_thread, p_attr, p_start, p_arg);
}
