// SPDX-License-Identifier: MIT
#include "ThreadCreationFaults.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kel::test {

namespace {

thread_local bool t_enabled = false;
thread_local uint64_t t_creationNumber = 0;
thread_local uint64_t t_returnDelay = 0;

std::atomic<bool> g_everywhere{false};
std::atomic<uint64_t> g_injectedElsewhere{0};
std::atomic<uint64_t> g_refusedBySystem{0};
std::atomic<uint64_t> g_creations{0};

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
  if (!(t_enabled || g_everywhere) || !decideFailure()) {
    return false;
  }
  ++g_injected;
  if (!t_enabled) {
    ++g_injectedElsewhere;
  }
  return true;
}

}  // namespace

void ThreadCreationFaults::enableOnThisThread() { t_enabled = true; }

void ThreadCreationFaults::disableOnThisThread() { t_enabled = false; }

void ThreadCreationFaults::enableEverywhere() { g_everywhere = true; }

void ThreadCreationFaults::delayReturnOnThisThread(uint64_t p_microseconds) {
  t_returnDelay = p_microseconds;
}

void ThreadCreationFaults::failNext(uint64_t p_count) { g_failNext = p_count; }

void ThreadCreationFaults::failEvery(uint64_t p_n) {
  g_attempts = 0;
  g_failEvery = p_n;
}

void ThreadCreationFaults::reset() {
  g_everywhere = false;
  g_failNext = 0;
  g_failEvery = 0;
  g_attempts = 0;
  g_injected = 0;
  g_injectedElsewhere = 0;
}

uint64_t ThreadCreationFaults::attempts() { return g_attempts; }

uint64_t ThreadCreationFaults::injected() { return g_injected; }

uint64_t ThreadCreationFaults::injectedElsewhere() { return g_injectedElsewhere; }

uint64_t ThreadCreationFaults::refusedBySystem() { return g_refusedBySystem; }

uint64_t ThreadCreationFaults::creationNumber() { return t_creationNumber; }

uint64_t ThreadCreationFaults::creations() { return g_creations; }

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

// What a created thread runs first: it takes its number, then the routine it was created for.
struct NumberedStart {
  StartRoutine routine;
  void* arg;
  uint64_t number;
};

void* startNumbered(void* p_start) {
  const NumberedStart start = *static_cast<NumberedStart*>(p_start);
  std::free(p_start);
  kel::test::t_creationNumber = start.number;
  return start.routine(start.arg);
}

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
  // malloc, not new: a test may make operator new refuse on this thread.
  auto* const start = static_cast<NumberedStart*>(std::malloc(sizeof(NumberedStart)));
  if (start == nullptr) {
    return EAGAIN;
  }
  *start = {p_start, p_arg, ++kel::test::g_creations};
  const PthreadCreate real = __interceptor_pthread_create != nullptr ? __interceptor_pthread_create
                             : realPthreadCreate != nullptr          ? realPthreadCreate
                                                                     : lookUpPthreadCreate();
  const int result = real(p_thread, p_attr, &startNumbered, start);
  if (result != 0) {
    std::free(start);
    ++kel::test::g_refusedBySystem;
  } else if (kel::test::t_returnDelay != 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(kel::test::t_returnDelay));
  }
  return result;
}
