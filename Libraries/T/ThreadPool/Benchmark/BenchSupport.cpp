// SPDX-License-Identifier: MIT
#include "BenchSupport.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kel::bench {

// A count of zero starts open, as no countDown() would come to open it.
Latch::Latch(const std::size_t p_count) : m_count(p_count), m_open(p_count == 0) {}

void Latch::countDown() {
  if (m_count.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  // Under the mutex, the change cannot fall between a waiter's check of m_open and its sleep,
  // which would lose the wakeup.
  const std::lock_guard<std::mutex> guard(m_mutex);
  m_open = true;
  m_zero.notify_all();
}

void Latch::wait() {
  std::unique_lock<std::mutex> guard(m_mutex);
  m_zero.wait(guard, [this] { return m_open; });
}

double median(std::vector<double> p_values) {
  // Needs at least one value; of four, index 2 is taken, the upper middle one.
  const auto middle = p_values.begin() + static_cast<std::ptrdiff_t>(p_values.size() / 2);
  std::nth_element(p_values.begin(), middle, p_values.end());
  return *middle;
}

double Phases::next() {
  const double fraction = m_fraction;
  // From 0.5 the sum 1.118 wraps to about 0.118.
  m_fraction = std::fmod(m_fraction + 0.6180339887498949, 1.0);
  return fraction;
}

}  // namespace kel::bench
