// SPDX-License-Identifier: MIT
// The operator new of the test and benchmark programs: it counts requests, and refuses large
// ones on demand.
//
// Linking Allocations.cpp (the library kel_test_allocations) into an executable replaces the
// global operator new and operator delete (plain, array, nothrow and sized forms) with ones on
// malloc and free. An executable holds one replacement: it takes this library or defines its
// own, never both. With it:
// - on a thread that holds a ScopedAllocationLimit, a request larger than the limit throws
//   std::bad_alloc (or gives null, for the nothrow forms), as a machine out of memory would;
// - ThreadAllocations counts the requests of the calling thread, ProcessAllocations those of
//   every thread, and HeldBytes the memory the calling thread took and did not give back.
// Everywhere else nothing changes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel::test {

class ScopedAllocationLimit {
 public:
  // False where the replacement is not in effect: a sanitizer runtime linked statically, or
  // valgrind, brings operator new and delete of its own, and then nothing is refused or
  // counted. Tests that need a limit skip there.
  static bool available();

  // Requests of more than p_largestAllowed bytes on the calling thread are refused.
  explicit ScopedAllocationLimit(size_t p_largestAllowed);
  ~ScopedAllocationLimit();
  ScopedAllocationLimit(const ScopedAllocationLimit&) = delete;
  ScopedAllocationLimit& operator=(const ScopedAllocationLimit&) = delete;

  // Requests refused on the calling thread while this limit held.
  uint64_t refused() const;
};

// The operator new calls that the calling thread made, and that succeeded, since this counter
// was made. Counters may nest.
class ThreadAllocations {
 public:
  ThreadAllocations();
  long long get() const;

 private:
  const long long m_start;
};

// The heap memory that the calling thread takes with operator new and does not give back
// while the counter lives, as the allocator holds it (usable sizes), and the most it held at
// any moment. One at a time per thread.
class HeldBytes {
 public:
  HeldBytes();
  ~HeldBytes();
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  long long get() const;
  long long peak() const;
};

// The operator new calls of the whole process, on any thread, while the counter lives. One at
// a time.
class ProcessAllocations {
 public:
  ProcessAllocations();
  ~ProcessAllocations();
  ProcessAllocations(const ProcessAllocations&) = delete;
  ProcessAllocations& operator=(const ProcessAllocations&) = delete;

  long long get() const;
};

}  // namespace kel::test
