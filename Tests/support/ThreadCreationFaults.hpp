// SPDX-License-Identifier: MIT
// A test-only pthread_create that fails on demand.
//
// Linking ThreadCreationFaults.cpp into a test executable replaces pthread_create for the
// whole process (Boost.Thread's calls included). It forwards to the real function unless a
// failure is due, and then returns EAGAIN without creating a thread, which Boost.Thread
// reports as boost::thread_resource_error.
//
// Failures are injected only into creations made by threads that opted in with
// enableOnThisThread() (or a ScopedThreadCreationFaults), unless enableEverywhere() extends
// them to every thread, a pool's worker threads in their exit callbacks included.
//
// It also numbers the creations: every thread it creates learns its own number, so that a
// test can tell the order in which threads were asked for, whatever order they ran in.
//
// Built as a shared library and preloaded into a program, with
// KEL_TEST_FAIL_EVERY_THREAD_CREATION=1 in that program's environment, it makes every creation
// on every thread of the program fail.
#pragma once

#include <cstdint>

namespace kel::test {

// The message of the kel::IOException that a start refused this way is reported with.
inline constexpr char kStartFailure[] =
    "Starting of thread: boost::thread_resource_error: Resource temporarily unavailable";

class ThreadCreationFaults {
 public:
  // Creations on the calling thread may fail from now on / no longer fail.
  static void enableOnThisThread();
  static void disableOnThisThread();
  // Creations on every thread may fail, until reset().
  static void enableEverywhere();
  // After each successful creation on the calling thread, wait p_microseconds before
  // returning to the caller, so that the new thread begins first; 0 turns it off.
  static void delayReturnOnThisThread(uint64_t p_microseconds);

  // The next p_count eligible creations fail.
  static void failNext(uint64_t p_count);
  // Every p_n-th eligible creation fails, counted from now; 0 turns it off.
  static void failEvery(uint64_t p_n);
  // No failure due any more; the counters start again from 0.
  static void reset();

  // Eligible creations seen, and failures injected, since the last reset(); of those, the
  // failures injected on threads that had not opted in themselves.
  static uint64_t attempts();
  static uint64_t injected();
  static uint64_t injectedElsewhere();
  // Creations that the system itself refused (for lack of memory, say), since the start.
  static uint64_t refusedBySystem();

  // The calling thread's place among all creations asked of pthread_create in this process,
  // counted from 1; 0 for a thread it did not create, such as the main thread.
  static uint64_t creationNumber();
  // The creations asked of pthread_create in this process so far: a thread asked for from
  // now on has a higher creationNumber().
  static uint64_t creations();
};

// Enables failures on the calling thread for its scope and resets everything at its end.
class ScopedThreadCreationFaults {
 public:
  ScopedThreadCreationFaults();
  ~ScopedThreadCreationFaults();
  ScopedThreadCreationFaults(const ScopedThreadCreationFaults&) = delete;
  ScopedThreadCreationFaults& operator=(const ScopedThreadCreationFaults&) = delete;
};

}  // namespace kel::test
