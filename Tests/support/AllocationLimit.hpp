// SPDX-License-Identifier: MIT
// A test-only operator new that refuses large requests on demand.
//
// Linking AllocationLimit.cpp into a test executable replaces the global operator new and
// operator delete (plain, array, nothrow and sized forms) with ones on malloc and free. On a
// thread that holds a ScopedAllocationLimit, a request larger than the limit throws
// std::bad_alloc (or gives null, for the nothrow forms), as a machine out of memory would;
// everywhere else nothing changes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel::test {

class ScopedAllocationLimit {
 public:
  // False where the replacement is not in effect: a sanitizer runtime linked statically, or
  // valgrind, brings operator new and delete of its own. Tests that need a limit skip there.
  static bool available();

  // Requests of more than p_largestAllowed bytes on the calling thread are refused.
  explicit ScopedAllocationLimit(size_t p_largestAllowed);
  ~ScopedAllocationLimit();
  ScopedAllocationLimit(const ScopedAllocationLimit&) = delete;
  ScopedAllocationLimit& operator=(const ScopedAllocationLimit&) = delete;

  // Requests refused on the calling thread while this limit held.
  uint64_t refused() const;
};

}  // namespace kel::test
