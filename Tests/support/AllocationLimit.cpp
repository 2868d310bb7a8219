// SPDX-License-Identifier: MIT
#include "AllocationLimit.hpp"

#include <cstdlib>
#include <limits>
#include <new>

namespace kel::test {

namespace {

thread_local size_t t_largestAllowed = std::numeric_limits<size_t>::max();
thread_local uint64_t t_refused = 0;

void* allocate(size_t p_size) noexcept {
  if (p_size > t_largestAllowed) {
    ++t_refused;
    return nullptr;
  }
  return std::malloc(p_size == 0 ? 1 : p_size);
}

[[maybe_unused]] void* allocateOrThrow(size_t p_size) {
  void* const memory = allocate(p_size);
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

#if defined(KEL_TEST_NO_ALLOCATION_LIMIT)
bool ScopedAllocationLimit::available() { return false; }

}  // namespace kel::test
#else
bool ScopedAllocationLimit::available() {
  // A tool that brings its own allocator, such as valgrind, can take the place of the
  // operator new below; ask it to refuse and see.
  const ScopedAllocationLimit refuseAll(0);
  try {
    void* volatile memory = ::operator new(16);
    ::operator delete(memory);
  } catch (const std::bad_alloc&) {
    return true;
  }
  return false;
}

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
#endif
