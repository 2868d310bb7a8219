// What a thread object and the pool cost, each beside what a user would write instead with
// plain boost::thread, measured side by side in one process.
//
// Times that the benchmark's own thread does not spend on the CPU are wall-clock times:
// either real time, or a manual time taken around exactly the part that is measured.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <thread>

#include <boost/thread/thread.hpp>

#include "BenchSupport.hpp"
#include "kel/thread/BoostThread.hpp"
#include "kel/thread/BoostThreadPool.hpp"

namespace {

using kel::bench::HeldBytes;
using kel::bench::Latch;
using kel::bench::Phases;
using kel::thread::BoostThread;
using kel::thread::BoostThreadPool;
using Clock = std::chrono::steady_clock;

// Thread objects run through the pool for one figure of the limit comparison.
constexpr std::size_t limitRunThreads = 256;
// The limit of the scale figures.
constexpr std::size_t scaleLimit = 16;

double seconds(const Clock::duration p_duration) {
  return std::chrono::duration<double>(p_duration).count();
}

class EmptyThread : public BoostThread {
 protected:
  void run() override {}
};

// The short body of the pool figures: it only signals that it ran.
class SignallingThread : public BoostThread {
 public:
  explicit SignallingThread(Latch& p_latch) : m_latch(p_latch) {}

 protected:
  void run() override { m_latch.countDown(); }

 private:
  Latch& m_latch;
};

// Holds its running slot until released.
class HeldThread : public BoostThread {
 public:
  explicit HeldThread(Latch& p_release) : m_release(p_release) {}

 protected:
  void run() override { m_release.wait(); }

 private:
  Latch& m_release;
};

// Works for a given time, then notes when its body returned.
class TimedThread : public BoostThread {
 public:
  TimedThread(const Clock::duration p_work, Clock::time_point& p_returned)
      : m_work(p_work), m_returned(p_returned) {}

 protected:
  void run() override {
    std::this_thread::sleep_for(m_work);
    m_returned = Clock::now();
  }

 private:
  const Clock::duration m_work;
  Clock::time_point& m_returned;
};

// Signals, then sleeps in slices until its stop flag is set, then notes when it returned.
class SlicedSleepThread : public BoostThread {
 public:
  SlicedSleepThread(const boost::posix_time::time_duration p_slice, Latch& p_sleeping)
      : m_slice(p_slice), m_sleeping(p_sleeping) {}

  // Read after join().
  Clock::time_point getReturned() const { return m_returned; }

 protected:
  void run() override {
    m_sleeping.countDown();
    blockedSleep(boost::posix_time::minutes(1), m_slice);
    m_returned = Clock::now();
  }

 private:
  const boost::posix_time::time_duration m_slice;
  Latch& m_sleeping;
  Clock::time_point m_returned;
};

// Waits until the exit callbacks of the pool's threads have all run, once every body has
// signalled p_bodiesDone. The spin is short: only the last few exit callbacks are left.
void waitUntilPoolIdle(const BoostThreadPool& p_pool, Latch& p_bodiesDone) {
  p_bodiesDone.wait();
  while (p_pool.getRunningThreads() != 0) {
    std::this_thread::yield();
  }
}

// Runs p_count short thread objects through a pool with limit p_limit. Returns the time
// from the first add until the last body has returned and its exit callback has run; the
// pool's own polling join() comes after that point, so its period does not count.
double runThroughPool(const std::size_t p_limit, const std::size_t p_count) {
  Latch bodiesDone(p_count);
  BoostThreadPool pool(p_limit, "Bench");
  const Clock::time_point begin = Clock::now();
  for (std::size_t i = 0; i < p_count; ++i) {
    pool.addPendingThread(new SignallingThread(bodiesDone));
  }
  waitUntilPoolIdle(pool, bodiesDone);
  const Clock::time_point end = Clock::now();
  // Nothing is pending or running any more, so this joins the last ones without a pause.
  pool.join();
  return seconds(end - begin);
}

// What a user writes instead of a pool: at most p_limit plain threads in flight (0: no
// limit); before a new one starts, the oldest one is joined. Same bodies, same count.
// Returns the time from the first start until the last thread has been joined.
double runWithHandWrittenLimit(const std::size_t p_limit, const std::size_t p_count) {
  Latch bodiesDone(p_count);
  std::deque<boost::thread*> inFlight;
  const Clock::time_point begin = Clock::now();
  for (std::size_t i = 0; i < p_count; ++i) {
    if (p_limit != 0 && inFlight.size() == p_limit) {
      inFlight.front()->join();
      delete inFlight.front();
      inFlight.pop_front();
    }
    inFlight.push_back(new boost::thread([&bodiesDone] { bodiesDone.countDown(); }));
  }
  for (boost::thread* const thread : inFlight) {
    thread->join();
    delete thread;
  }
  const Clock::time_point end = Clock::now();
  return seconds(end - begin);
}

void emptyBody() {}

// The floor for one thread object: a plain thread created, joined and deleted.
void BM_RawThreadStartJoinDelete(benchmark::State& p_state) {
  for (auto _ : p_state) {
    boost::thread* const thread = new boost::thread(&emptyBody);
    thread->join();
    delete thread;
  }
}
BENCHMARK(BM_RawThreadStartJoinDelete)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BoostThreadStartJoinDestroy(benchmark::State& p_state) {
  for (auto _ : p_state) {
    BoostThread* const thread = new EmptyThread;
    thread->start();
    thread->join();
    delete thread;
  }
}
BENCHMARK(BM_BoostThreadStartJoinDestroy)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Argument: the limit; 0 is no limit.
void BM_PoolRun(benchmark::State& p_state) {
  const std::size_t limit = static_cast<std::size_t>(p_state.range(0));
  for (auto _ : p_state) {
    p_state.SetIterationTime(runThroughPool(limit, limitRunThreads));
  }
  p_state.SetItemsProcessed(static_cast<int64_t>(p_state.iterations() * limitRunThreads));
}
BENCHMARK(BM_PoolRun)
    ->ArgName("limit")
    ->ArgsProduct({{1, 4, 16, 64, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_HandWrittenLimit(benchmark::State& p_state) {
  const std::size_t limit = static_cast<std::size_t>(p_state.range(0));
  for (auto _ : p_state) {
    p_state.SetIterationTime(runWithHandWrittenLimit(limit, limitRunThreads));
  }
  p_state.SetItemsProcessed(static_cast<int64_t>(p_state.iterations() * limitRunThreads));
}
BENCHMARK(BM_HandWrittenLimit)
    ->ArgName("limit")
    ->ArgsProduct({{1, 4, 16, 64, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Raising the limit while a thread runs: the call starts every pending thread itself, one
// after the other. Argument: the pending threads; with 0 the figure is the call alone.
void BM_PoolRaiseLimit(benchmark::State& p_state) {
  const std::size_t pending = static_cast<std::size_t>(p_state.range(0));
  for (auto _ : p_state) {
    Latch release(1);
    Latch bodiesDone(pending);
    BoostThreadPool pool(1, "Bench");
    pool.addPendingThread(new HeldThread(release));
    for (std::size_t i = 0; i < pending; ++i) {
      pool.addPendingThread(new SignallingThread(bodiesDone));
    }
    const Clock::time_point begin = Clock::now();
    // A raise above what is needed, so that the call does its work also with nothing pending.
    pool.setMaximumRunningThreads(pending + 2);
    const Clock::time_point end = Clock::now();
    p_state.SetIterationTime(seconds(end - begin));
    release.countDown();
    waitUntilPoolIdle(pool, bodiesDone);
    pool.join();
  }
  p_state.SetItemsProcessed(static_cast<int64_t>(p_state.iterations() * pending));
}
// A fixed count: the set-up of each iteration costs far more than the call with nothing
// pending, and an iteration count chosen from the measured time alone would run for minutes.
BENCHMARK(BM_PoolRaiseLimit)
    ->ArgName("pending")
    ->ArgsProduct({{0, 64}})
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// How long after the last body returns the pool's join() returns. join() looks every
// 100 ms; the body ends at an evenly spread point of that period.
void BM_PoolJoinLatency(benchmark::State& p_state) {
  const Clock::duration period = std::chrono::milliseconds(100);
  // Kept across repetitions, so that each one meets other points of the period.
  static Phases phases;
  for (auto _ : p_state) {
    Clock::time_point returned;
    BoostThreadPool pool(0, "Bench");
    const auto work = std::chrono::duration_cast<Clock::duration>(period * phases.next());
    pool.addPendingThread(new TimedThread(work, returned));
    pool.join();
    const Clock::time_point joined = Clock::now();
    p_state.SetIterationTime(seconds(joined - returned));
  }
}
BENCHMARK(BM_PoolJoinLatency)->UseManualTime()->Unit(benchmark::kMillisecond);

// How long after setStopFlag() a blockedSleep() with slices of the argument's milliseconds
// returns. The stop comes at an evenly spread point of a slice.
void BM_BlockedSleepStopLatency(benchmark::State& p_state) {
  const auto sliceMilliseconds = p_state.range(0);
  const auto slice = std::chrono::milliseconds(sliceMilliseconds);
  // Kept across repetitions and slices, so that each run meets other points of a slice.
  static Phases phases;
  for (auto _ : p_state) {
    Latch sleeping(1);
    SlicedSleepThread thread(boost::posix_time::milliseconds(sliceMilliseconds), sleeping);
    thread.start();
    sleeping.wait();
    std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(slice * phases.next()));
    const Clock::time_point stopped = Clock::now();
    thread.setStopFlag();
    thread.join();
    p_state.SetIterationTime(seconds(thread.getReturned() - stopped));
  }
}
BENCHMARK(BM_BlockedSleepStopLatency)
    ->ArgName("slice_ms")
    ->ArgsProduct({{1, 10, 100}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The pool at one limit with ever more thread objects: the cost per object stays flat
// when nothing in the pool grows with the number it has run.
void BM_PoolScale(benchmark::State& p_state) {
  const std::size_t count = static_cast<std::size_t>(p_state.range(0));
  for (auto _ : p_state) {
    p_state.SetIterationTime(runThroughPool(scaleLimit, count));
  }
  p_state.SetItemsProcessed(static_cast<int64_t>(p_state.iterations() * count));
}
BENCHMARK(BM_PoolScale)
    ->ArgName("threads")
    ->ArgsProduct({{1000, 10000}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Long enough on its own to be run once.
BENCHMARK(BM_PoolScale)
    ->ArgName("threads")
    ->Arg(100000)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The heap memory that the pool and the objects hold per pending thread: one thread holds
// the only slot while the argument's number of objects are added. Counters, not times:
//   object_bytes            one thread object alone, as the allocator holds it
//   held_bytes_per_pending  all that the adds took, per object, the object included
//   pool_bytes_per_pending  the same less the object: the pool's own share
void BM_PoolMemoryPerPendingThread(benchmark::State& p_state) {
  const std::size_t count = static_cast<std::size_t>(p_state.range(0));
  for (auto _ : p_state) {
    Latch release(1);
    Latch neverCounted(count + 1);
    BoostThreadPool pool(1, "Bench");
    pool.addPendingThread(new HeldThread(release));
    long long objectBytes = 0;
    {
      const HeldBytes held;
      BoostThread* const thread = new SignallingThread(neverCounted);
      objectBytes = held.get();
      delete thread;
    }
    long long addedBytes = 0;
    {
      const HeldBytes held;
      for (std::size_t i = 0; i < count; ++i) {
        pool.addPendingThread(new SignallingThread(neverCounted));
      }
      addedBytes = held.get();
    }
    const double perPending = static_cast<double>(addedBytes) / static_cast<double>(count);
    p_state.counters["object_bytes"] = static_cast<double>(objectBytes);
    p_state.counters["held_bytes_per_pending"] = perPending;
    p_state.counters["pool_bytes_per_pending"] = perPending - static_cast<double>(objectBytes);
    // Deletes the pending ones unrun; the held one ends once released.
    pool.setStopFlags();
    release.countDown();
    while (pool.getRunningThreads() != 0) {
      std::this_thread::yield();
    }
  }
}
BENCHMARK(BM_PoolMemoryPerPendingThread)
    ->ArgName("pending")
    ->ArgsProduct({{1000, 100000}})
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
