// SPDX-License-Identifier: MIT
#include "BenchSupport.hpp"

#include <malloc.h>

#include <cmath>
#include <cstdlib>
#include <new>

namespace kel::bench {

namespace {

// Plain thread-local values with no constructor: operator new may run before anything else
// of a new thread is set up.
thread_local bool t_counting = false;
thread_local long long t_heldBytes = 0;
// For Allocations: process-wide, so that the threads a benchmark starts count too.
std::atomic<bool> g_countingAllocations{false};
std::atomic<long long> g_allocations{0};

}  // namespace

Latch::Latch(const std::size_t p_count) : m_count(p_count), m_open(p_count == 0) {}

void Latch::countDown() {
  if (m_count.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  const std::lock_guard<std::mutex> guard(m_mutex);
  m_open = true;
  m_zero.notify_all();
}

void Latch::wait() {
  std::unique_lock<std::mutex> guard(m_mutex);
  m_zero.wait(guard, [this] { return m_open; });
}

double Phases::next() {
  const double fraction = m_fraction;
  m_fraction = std::fmod(m_fraction + 0.6180339887498949, 1.0);
  return fraction;
}

HeldBytes::HeldBytes() {
  t_heldBytes = 0;
  t_counting = true;
}

HeldBytes::~HeldBytes() { t_counting = false; }

long long HeldBytes::get() const { return t_heldBytes; }

Allocations::Allocations() {
  g_allocations = 0;
  g_countingAllocations = true;
}

Allocations::~Allocations() { g_countingAllocations = false; }

long long Allocations::get() const { return g_allocations; }

}  // namespace kel::bench

// The binary's operator new and delete: malloc and free, and the counts for HeldBytes and
// Allocations. The array, sized and nothrow forms of the standard library all end up here.
void* operator new(const std::size_t p_size) {
  void* const memory = std::malloc(p_size == 0 ? 1 : p_size);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  if (kel::bench::t_counting) {
    kel::bench::t_heldBytes += static_cast<long long>(malloc_usable_size(memory));
  }
  if (kel::bench::g_countingAllocations.load(std::memory_order_relaxed)) {
    kel::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  return memory;
}

void operator delete(void* const p_memory) noexcept {
  if (p_memory != nullptr && kel::bench::t_counting) {
    kel::bench::t_heldBytes -= static_cast<long long>(malloc_usable_size(p_memory));
  }
  std::free(p_memory);
}

void operator delete(void* const p_memory, std::size_t) noexcept { operator delete(p_memory); }
