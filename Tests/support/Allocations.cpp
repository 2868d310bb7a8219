// SPDX-License-Identifier: MIT
#include "Allocations.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace kel::test {

namespace {

// Plain thread-local values with constant initialisers: operator new may run before anything
// else of a new thread is set up.
thread_local size_t t_largestAllowed = std::numeric_limits<size_t>::max();
thread_local uint64_t t_refused = 0;
thread_local long long t_allocations = 0;
thread_local bool t_countingHeld = false;
thread_local long long t_heldBytes = 0;
thread_local long long t_heldPeak = 0;
// For ProcessAllocations: process-wide, so that the threads a benchmark starts count too.
std::atomic<bool> g_countingProcess{false};
std::atomic<long long> g_processAllocations{0};

// Not inlined, so that no compiler pairs a new with a free() it sees.
[[maybe_unused, gnu::noinline]] void* allocate(size_t p_size) noexcept {
  if (p_size > t_largestAllowed) {
    ++t_refused;
    return nullptr;
  }
  void* const memory = std::malloc(p_size == 0 ? 1 : p_size);
  if (memory == nullptr) {
    return nullptr;
  }
  ++t_allocations;
  if (t_countingHeld) {
    t_heldBytes += static_cast<long long>(malloc_usable_size(memory));
    t_heldPeak = t_heldBytes > t_heldPeak ? t_heldBytes : t_heldPeak;
  }
  if (g_countingProcess.load(std::memory_order_relaxed)) {
    g_processAllocations.fetch_add(1, std::memory_order_relaxed);
  }
  return memory;
}

[[maybe_unused]] void* allocateOrThrow(size_t p_size) {
  void* const memory = allocate(p_size);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}

[[maybe_unused, gnu::noinline]] void release(void* p_memory) noexcept {
  if (p_memory != nullptr && t_countingHeld) {
    t_heldBytes -= static_cast<long long>(malloc_usable_size(p_memory));
  }
  std::free(p_memory);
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

ThreadAllocations::ThreadAllocations() : m_start(t_allocations) {}

long long ThreadAllocations::get() const { return t_allocations - m_start; }

HeldBytes::HeldBytes() {
  t_heldBytes = 0;
  t_heldPeak = 0;
  t_countingHeld = true;
}

HeldBytes::~HeldBytes() { t_countingHeld = false; }

long long HeldBytes::get() const { return t_heldBytes; }

long long HeldBytes::peak() const { return t_heldPeak; }

ProcessAllocations::ProcessAllocations() {
  g_processAllocations = 0;
  g_countingProcess = true;
}

ProcessAllocations::~ProcessAllocations() { g_countingProcess = false; }

long long ProcessAllocations::get() const { return g_processAllocations; }

#if defined(KEL_TEST_NO_OPERATOR_NEW)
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
void operator delete(void* p_memory) noexcept { kel::test::release(p_memory); }
void operator delete[](void* p_memory) noexcept { kel::test::release(p_memory); }
void operator delete(void* p_memory, size_t) noexcept { kel::test::release(p_memory); }
void operator delete[](void* p_memory, size_t) noexcept { kel::test::release(p_memory); }
void operator delete(void* p_memory, const std::nothrow_t&) noexcept {
  kel::test::release(p_memory);
}
void operator delete[](void* p_memory, const std::nothrow_t&) noexcept {
  kel::test::release(p_memory);
}
#endif
