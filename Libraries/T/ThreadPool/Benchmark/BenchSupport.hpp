// SPDX-License-Identifier: MIT
// Pieces shared by the benchmarks: a count-down latch for the bodies to signal through, an
// even spread of phases for the latency figures, a mutex that adds up how long it is held, and
// the run of several sides in turns.
// The counts of heap memory come from the operator new that the tests use too
// (Tests/support/Allocations.hpp).
//
// The test doubles of the test suite are not used here: they record much more than a body
// needs to signal, and their support library replaces pthread_create, which would sit on
// the very path that is measured.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/thread/mutex.hpp>

namespace kel::bench {

// Counts down from a number given at construction; wait() returns once it reached zero.
// countDown() takes no lock until the last count, so bodies that signal stay cheap.
class Latch {
 public:
  explicit Latch(std::size_t p_count);

  void countDown();
  void wait();

 private:
  std::atomic<std::size_t> m_count;
  std::mutex m_mutex;
  std::condition_variable m_zero;
  // Guarded by m_mutex.
  bool m_open;
};

// Fractions in [0, 1) that cover the interval evenly for any number of draws (a golden
// ratio sequence), so that a short run of a latency benchmark already meets a wait at every
// point of its period, and its mean is near the true mean.
class Phases {
 public:
  double next();

 private:
  double m_fraction = 0.5;
};

// A boost::mutex that adds up how long it is held and how often it is taken, apart for the
// thread that created it and for all other threads. Its figures are read once no other thread
// uses it any more.
class HoldTimingMutex {
 public:
  void lock() {
    m_mutex.lock();
    m_lockedAt = std::chrono::steady_clock::now();
  }
  void unlock() {
    const bool byCreator = std::this_thread::get_id() == m_creator;
    (byCreator ? m_heldByCreator : m_heldByOthers) += std::chrono::steady_clock::now() - m_lockedAt;
    ++(byCreator ? m_holdsByCreator : m_holdsByOthers);
    m_mutex.unlock();
  }

  double getHeldSeconds(const bool p_byCreator) const {
    return std::chrono::duration<double>(p_byCreator ? m_heldByCreator : m_heldByOthers).count();
  }
  std::uint64_t getHolds(const bool p_byCreator) const {
    return p_byCreator ? m_holdsByCreator : m_holdsByOthers;
  }

 private:
  const std::thread::id m_creator = std::this_thread::get_id();
  boost::mutex m_mutex;
  // Guarded by m_mutex.
  std::chrono::steady_clock::time_point m_lockedAt;
  std::chrono::steady_clock::duration m_heldByCreator{};
  std::chrono::steady_clock::duration m_heldByOthers{};
  std::uint64_t m_holdsByCreator = 0;
  std::uint64_t m_holdsByOthers = 0;
};

double median(std::vector<double> p_values);

// Runs Sides sides in turns within every iteration, in all their orders by rotation, so that
// the sides meet the same moments of the machine and follow each other equally often;
// p_run(side) runs one side once and returns its time in seconds. The iteration's time is
// the sum of the sides'. Returns the median time of each side, in seconds.
template <std::size_t Sides>
std::array<double, Sides> medianSecondsInTurns(benchmark::State& p_state,
                                               const std::function<double(std::size_t)>& p_run) {
  std::array<std::size_t, Sides> order;
  std::iota(order.begin(), order.end(), 0);
  std::array<std::vector<double>, Sides> times;
  for (auto _ : p_state) {
    double total = 0;
    for (const std::size_t side : order) {
      const double elapsed = p_run(side);
      times[side].push_back(elapsed);
      total += elapsed;
    }
    // After the last order, next_permutation returns to the first.
    std::next_permutation(order.begin(), order.end());
    p_state.SetIterationTime(total);
  }
  std::array<double, Sides> medians;
  for (std::size_t side = 0; side < Sides; ++side) {
    medians[side] = median(times[side]);
  }
  return medians;
}

}  // namespace kel::bench
