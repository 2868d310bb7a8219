/*
 * Replaces the program's global operator new and delete so that a test can make large allocations
 * fail. Every replaced new form asks allocate(), which compares the size with a per-thread limit
 * that a ScopedAllocationLimit sets while it lives. Other threads keep their own limit and count.
 */
#include "AllocationLimit.hpp"

#include <cstdlib>
#include <limits>
#include <new>

namespace kel::test {

namespace {

thread_local size_t t_largestAllowed = std::numeric_limits<size_t>::max();
thread_local uint64_t t_refused = 0;

void* allocate(size_t p_size) noexcept {
  // The limit is inclusive: with 100, a request for 100 bytes passes and 101 is refused and
  // counted.
  if (p_size > t_largestAllowed) {
    ++t_refused;
    return nullptr;
  }
  // malloc(0) may return null, which callers would take for a failure.
  return std::malloc(p_size == 0 ? 1 : p_size);
}

void* allocateOrThrow(size_t p_size) {
  void* const memory = allocate(p_size);
  // A refusal and a real malloc failure both throw, but only the refusal is counted.
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}

}  // namespace

ScopedAllocationLimit::ScopedAllocationLimit(size_t p_largestAllowed) {
  t_largestAllowed = p_largestAllowed;
  t_refused = 0;
}

ScopedAllocationLimit::~ScopedAllocationLimit() {
  t_largestAllowed = std::numeric_limits<size_t>::max();
}

uint64_t ScopedAllocationLimit::refused() const { return t_refused; }

}  // namespace kel::test

void* operator new(size_t p_size) { return kel::test::allocateOrThrow(p_size); }
void* operator new[](size_t p_size) { return kel::test::allocateOrThrow(p_size); }
void* operator new(size_t p_size, const std::nothrow_t&) noexcept {
  return kel::test::allocate(p_size);
}
void* operator new[](size_t p_size, const std::nothrow_t&) noexcept {
  return kel::test::allocate(p_size);
}
void operator delete(void* p_memory) noexcept { std::free(p_memory); }
void operator delete[](void* p_memory) noexcept { std::free(p_memory); }
void operator delete(void* p_memory, size_t) noexcept { std::free(p_memory); }
void operator delete[](void* p_memory, size_t) noexcept { std::free(p_memory); }
void operator delete(void* p_memory, const std::nothrow_t&) noexcept { std::free(p_memory); }
void operator delete[](void* p_memory, const std::nothrow_t&) noexcept { std::free(p_memory); }
