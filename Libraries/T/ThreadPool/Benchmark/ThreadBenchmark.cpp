// SPDX-License-Identifier: MIT
// What a thread object and the pool cost, each beside what a user would write instead with
// plain boost::thread, and the pool beside the floor of its own design (DesignFloorPool.hpp),
// measured side by side in one process.
//
// Times that the benchmark's own thread does not spend on the CPU are wall-clock times:
// either real time, or a manual time taken around exactly the part that is measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>

#include "Allocations.hpp"
#include "BenchSupport.hpp"
#include "DesignFloorPool.hpp"
#include "kel/thread/BoostThread.hpp"
#include "kel/thread/BoostThreadPool.hpp"

namespace {

using Allocations = kel::test::ProcessAllocations;
using kel::bench::DesignFloorPool;
using kel::bench::HoldTimingMutex;
using kel::bench::Latch;
using kel::bench::median;
using kel::bench::Phases;
using kel::test::HeldBytes;
using kel::thread::BoostThread;
using kel::thread::BoostThreadPool;
using Clock = std::chrono::steady_clock;

// Thread objects run through the pool for one figure of the limit comparison, and tasks run
// through a work queue for one figure of the queue comparison.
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

// The short body of the pool figures: it only signals that it ran. Thread is BoostThread, or
// the thread object of the design floor.
template <typename Thread>
class Signalling : public Thread {
 public:
  explicit Signalling(Latch& p_latch) : m_latch(p_latch) {}

 protected:
  void run() override { m_latch.countDown(); }

 private:
  Latch& m_latch;
};

using SignallingThread = Signalling<BoostThread>;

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

void addSignallingThread(BoostThreadPool& p_pool, Latch& p_latch) {
  p_pool.addPendingThread(new SignallingThread(p_latch));
}

template <typename Mutex>
void addSignallingThread(DesignFloorPool<Mutex>& p_pool, Latch& p_latch) {
  p_pool.add(new Signalling<typename DesignFloorPool<Mutex>::Thread>(p_latch));
}

std::uint64_t finishedTotal(const BoostThreadPool& p_pool) {
  return p_pool.getFinishedThreadsTotal();
}

template <typename Mutex>
std::uint64_t finishedTotal(const DesignFloorPool<Mutex>& p_pool) {
  return p_pool.getFinishedTotal();
}

// Waits until p_count threads of the pool have run their exit callbacks, once the bodies
// have all signalled p_bodiesDone. The finished count is read without the pool's lock, so
// the wait does not compete with the last exit callbacks for it; the spin is short.
template <typename Pool>
void waitUntilFinished(const Pool& p_pool, Latch& p_bodiesDone, const std::size_t p_count) {
  p_bodiesDone.wait();
  while (finishedTotal(p_pool) < p_count) {
    std::this_thread::yield();
  }
}

// Runs p_count short thread objects through p_pool, the pool or its design floor. Returns
// the time from the first add until the last thread has been joined. join() is called once
// every exit callback has run, so it joins the last finished threads without a pause, and
// the clock stops after those joins, as it does for the hand-written window.
template <typename Pool>
double runThrough(Pool& p_pool, const std::size_t p_count) {
  Latch bodiesDone(p_count);
  const Clock::time_point begin = Clock::now();
  for (std::size_t i = 0; i < p_count; ++i) {
    addSignallingThread(p_pool, bodiesDone);
  }
  waitUntilFinished(p_pool, bodiesDone, p_count);
  p_pool.join();
  const Clock::time_point end = Clock::now();
  return seconds(end - begin);
}

// p_stackBytes: the pool's stack size for its threads; 0, the platform's default.
double runThroughPoolWithStacks(const std::size_t p_limit, const std::size_t p_count,
                                const std::size_t p_stackBytes) {
  BoostThreadPool pool(p_limit, "Bench");
  pool.setThreadStackSize(p_stackBytes);
  return runThrough(pool, p_count);
}

double runThroughPool(const std::size_t p_limit, const std::size_t p_count) {
  return runThroughPoolWithStacks(p_limit, p_count, 0);
}

// The same bodies as jobs given to addPendingTask() as callables, through a pool like
// runThroughPool()'s: what a callable job costs beside a derived-class one (its wrapper
// object, the future's shared state and the promise set when the body returns). The futures
// are kept, as a caller keeps them, and released after the clock has stopped.
double runTasksThroughPool(const std::size_t p_limit, const std::size_t p_count) {
  BoostThreadPool pool(p_limit, "Bench");
  std::vector<kel::thread::Task<void>> tasks;
  tasks.reserve(p_count);
  Latch bodiesDone(p_count);
  const Clock::time_point begin = Clock::now();
  for (std::size_t i = 0; i < p_count; ++i) {
    tasks.push_back(pool.addPendingTask([&bodiesDone] { bodiesDone.countDown(); }));
  }
  waitUntilFinished(pool, bodiesDone, p_count);
  pool.join();
  const Clock::time_point end = Clock::now();
  return seconds(end - begin);
}

double runThroughDesignFloor(const std::size_t p_limit, const std::size_t p_count) {
  DesignFloorPool<> pool(p_limit);
  return runThrough(pool, p_count);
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

// One thread per job without a limit, the standard library's way: each body its own
// std::async(std::launch::async), every future waited. Same bodies, same count. Returns the
// time from the first call until the last future is gone, which joins its thread.
double runWithAsync(const std::size_t p_count) {
  Latch bodiesDone(p_count);
  std::vector<std::future<void>> futures;
  futures.reserve(p_count);
  const Clock::time_point begin = Clock::now();
  for (std::size_t i = 0; i < p_count; ++i) {
    futures.push_back(std::async(std::launch::async, [&bodiesDone] { bodiesDone.countDown(); }));
  }
  for (std::future<void>& future : futures) {
    future.get();
  }
  futures.clear();
  const Clock::time_point end = Clock::now();
  return seconds(end - begin);
}

// What a user should pick for many tiny tasks: p_workers long-lived threads that take tasks
// from one queue. The threads start with the queue and end with it.
class WorkQueue {
 public:
  explicit WorkQueue(const std::size_t p_workers) {
    for (std::size_t i = 0; i < p_workers; ++i) {
      m_workers.emplace_back([this] { work(); });
    }
  }

  ~WorkQueue() {
    {
      const std::lock_guard<std::mutex> guard(m_mutex);
      m_closed = true;
    }
    m_wake.notify_all();
    for (boost::thread& worker : m_workers) {
      worker.join();
    }
  }

  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void push(std::function<void()> p_task) {
    {
      const std::lock_guard<std::mutex> guard(m_mutex);
      m_tasks.push_back(std::move(p_task));
    }
    m_wake.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_wake.wait(guard, [this] { return m_closed || !m_tasks.empty(); });
        if (m_tasks.empty()) {
          return;
        }
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
      }
      task();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  // Guarded by m_mutex.
  std::deque<std::function<void()>> m_tasks;
  bool m_closed = false;
  std::vector<boost::thread> m_workers;
};

void emptyBody() {}

// One start, join and destroy of each kind, timed on their own.
double timeRawThread() {
  const Clock::time_point begin = Clock::now();
  boost::thread* const thread = new boost::thread(&emptyBody);
  thread->join();
  delete thread;
  return seconds(Clock::now() - begin);
}

double timeBoostThread() {
  const Clock::time_point begin = Clock::now();
  BoostThread* const thread = new EmptyThread;
  thread->start();
  thread->join();
  delete thread;
  return seconds(Clock::now() - begin);
}

// A thread object beside a plain thread created, joined and deleted, in pairs: each
// iteration times one of each, in turns first, so that both meet the same moments of the
// machine. Per repetition, counters:
//   raw_us, kel_us  the median of each kind's times
//   ratio           kel_us / raw_us
//   overhead_ns     the median of the differences within the pairs: what a BoostThread adds
void BM_ThreadObjectBesideRawThread(benchmark::State& p_state) {
  std::vector<double> raw;
  std::vector<double> ours;
  std::vector<double> differences;
  bool rawFirst = true;
  for (auto _ : p_state) {
    double rawSeconds = 0;
    double ourSeconds = 0;
    if (rawFirst) {
      rawSeconds = timeRawThread();
      ourSeconds = timeBoostThread();
    } else {
      ourSeconds = timeBoostThread();
      rawSeconds = timeRawThread();
    }
    rawFirst = !rawFirst;
    p_state.SetIterationTime(rawSeconds + ourSeconds);
    raw.push_back(rawSeconds);
    ours.push_back(ourSeconds);
    differences.push_back(ourSeconds - rawSeconds);
  }
  const double rawMedian = median(raw);
  const double ourMedian = median(ours);
  p_state.counters["raw_us"] = rawMedian * 1e6;
  p_state.counters["kel_us"] = ourMedian * 1e6;
  p_state.counters["ratio"] = ourMedian / rawMedian;
  p_state.counters["overhead_ns"] = median(differences) * 1e9;
}
BENCHMARK(BM_ThreadObjectBesideRawThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

// What handing its handle to a new thread adds to a start, when the thread begins after
// start() has stored the handle (always, but for a start() preempted in between): start()'s
// release store and the thread's one acquire load of the object's state byte, here on one
// thread. Far below what the pairs above can resolve; the cache line they touch goes to the
// new thread's CPU with the object's other fields.
void BM_HandlePublicationSteps(benchmark::State& p_state) {
  std::atomic<uint8_t> state{0};
  for (auto _ : p_state) {
    state.store(0, std::memory_order_relaxed);
    state.store(1, std::memory_order_release);
    benchmark::DoNotOptimize(state.load(std::memory_order_acquire));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HandlePublicationSteps)->Unit(benchmark::kNanosecond);

// Runs Sides sides with the same 256 short bodies each, in turns (medianSecondsInTurns()).
// Returns the median time per thread object of each side, in microseconds.
template <std::size_t Sides>
std::array<double, Sides> medianUsInTurns(benchmark::State& p_state,
                                          const std::function<double(std::size_t)>& p_run) {
  std::array<double, Sides> medians = kel::bench::medianSecondsInTurns<Sides>(p_state, p_run);
  for (double& side : medians) {
    side *= 1e6 / static_cast<double>(limitRunThreads);
  }
  return medians;
}

// The pool, its design floor and the hand-written window at one limit, in turns.
// Argument: the limit; 0 is no limit. Per repetition, counters:
//   pool_us, floor_us, hand_us      the median time per thread object of each
//   pool_per_hand, pool_per_floor   the ratios of those medians
void BM_PoolFloorWindow(benchmark::State& p_state) {
  const std::size_t limit = static_cast<std::size_t>(p_state.range(0));
  using Run = double (*)(std::size_t, std::size_t);
  const Run runs[] = {&runThroughPool, &runThroughDesignFloor, &runWithHandWrittenLimit};
  const auto [poolUs, floorUs, handUs] = medianUsInTurns<3>(
      p_state, [&](const std::size_t p_side) { return runs[p_side](limit, limitRunThreads); });
  p_state.counters["pool_us"] = poolUs;
  p_state.counters["floor_us"] = floorUs;
  p_state.counters["hand_us"] = handUs;
  p_state.counters["pool_per_hand"] = poolUs / handUs;
  p_state.counters["pool_per_floor"] = poolUs / floorUs;
}
void limits(benchmark::internal::Benchmark* const p_benchmark) {
  p_benchmark->ArgName("limit")->ArgsProduct({{1, 4, 16, 64, 0}});
}
BENCHMARK(BM_PoolFloorWindow)->Apply(limits)->UseManualTime()->Unit(benchmark::kMillisecond);

// Callable jobs beside derived-class jobs in the same kind of pool at one limit, in turns.
// Argument: the limit; 0 is no limit. Per repetition, counters:
//   task_us, thread_us   the median time per job of each
//   task_per_thread      the ratio of those medians
void BM_PoolTaskBesideThread(benchmark::State& p_state) {
  const std::size_t limit = static_cast<std::size_t>(p_state.range(0));
  const auto [taskUs, threadUs] = medianUsInTurns<2>(p_state, [&](const std::size_t p_side) {
    return p_side == 0 ? runTasksThroughPool(limit, limitRunThreads)
                       : runThroughPool(limit, limitRunThreads);
  });
  p_state.counters["task_us"] = taskUs;
  p_state.counters["thread_us"] = threadUs;
  p_state.counters["task_per_thread"] = taskUs / threadUs;
}
BENCHMARK(BM_PoolTaskBesideThread)->Apply(limits)->UseManualTime()->Unit(benchmark::kMillisecond);

// The pool with no limit beside std::async per job, in turns. Per repetition, counters:
//   pool_us, async_us   the median time per thread object, or per std::async call
//   pool_per_async      the ratio of those medians
void BM_PoolBesideAsync(benchmark::State& p_state) {
  const auto [poolUs, asyncUs] = medianUsInTurns<2>(p_state, [](const std::size_t p_side) {
    return p_side == 0 ? runThroughPool(0, limitRunThreads) : runWithAsync(limitRunThreads);
  });
  p_state.counters["pool_us"] = poolUs;
  p_state.counters["async_us"] = asyncUs;
  p_state.counters["pool_per_async"] = poolUs / asyncUs;
}
BENCHMARK(BM_PoolBesideAsync)->UseManualTime()->Unit(benchmark::kMillisecond);

// The pool at one limit with the platform's default stacks (8 MiB here), and with 64 KiB and
// 256 KiB stacks set by setThreadStackSize(), in turns. Argument: the limit. Per repetition,
// counters:
//   default_us, kib64_us, kib256_us          the median time per thread object of each
//   kib64_per_default, kib256_per_default    the ratios of those medians
void BM_PoolStackSizes(benchmark::State& p_state) {
  const std::size_t limit = static_cast<std::size_t>(p_state.range(0));
  const std::size_t stackBytes[] = {0, 64 * 1024, 256 * 1024};
  const auto [defaultUs, kib64Us, kib256Us] =
      medianUsInTurns<3>(p_state, [&](const std::size_t p_side) {
        return runThroughPoolWithStacks(limit, limitRunThreads, stackBytes[p_side]);
      });
  p_state.counters["default_us"] = defaultUs;
  p_state.counters["kib64_us"] = kib64Us;
  p_state.counters["kib256_us"] = kib256Us;
  p_state.counters["kib64_per_default"] = kib64Us / defaultUs;
  p_state.counters["kib256_per_default"] = kib256Us / defaultUs;
}
BENCHMARK(BM_PoolStackSizes)
    ->ArgName("limit")
    ->ArgsProduct({{16, 64}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Each of the three alone, for `scripts/bench stacks`, which counts the system calls of a
// process that runs one of them; the measured runs leave them out (their names end in "Alone").
void runAlone(benchmark::State& p_state, double (*const p_run)(std::size_t, std::size_t)) {
  const std::size_t limit = static_cast<std::size_t>(p_state.range(0));
  for (auto _ : p_state) {
    p_state.SetIterationTime(p_run(limit, limitRunThreads));
  }
}

void BM_PoolAlone(benchmark::State& p_state) { runAlone(p_state, &runThroughPool); }
BENCHMARK(BM_PoolAlone)->Apply(limits)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DesignFloorAlone(benchmark::State& p_state) { runAlone(p_state, &runThroughDesignFloor); }
BENCHMARK(BM_DesignFloorAlone)->Apply(limits)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HandWrittenAlone(benchmark::State& p_state) { runAlone(p_state, &runWithHandWrittenLimit); }
BENCHMARK(BM_HandWrittenAlone)->Apply(limits)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same 256 bodies as tasks of a work queue whose threads live across the iterations:
// from the first push until the last task has run. Argument: the queue's threads.
void BM_WorkQueue(benchmark::State& p_state) {
  WorkQueue queue(static_cast<std::size_t>(p_state.range(0)));
  for (auto _ : p_state) {
    Latch tasksDone(limitRunThreads);
    const Clock::time_point begin = Clock::now();
    for (std::size_t i = 0; i < limitRunThreads; ++i) {
      queue.push([&tasksDone] { tasksDone.countDown(); });
    }
    tasksDone.wait();
    p_state.SetIterationTime(seconds(Clock::now() - begin));
  }
  p_state.SetItemsProcessed(static_cast<int64_t>(p_state.iterations() * limitRunThreads));
}
BENCHMARK(BM_WorkQueue)
    ->ArgName("threads")
    ->ArgsProduct({{4, 16}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Where the design's time goes: the design floor at limit 16 with a threads mutex that
// times its holds. Counters, over all iterations of a repetition:
//   held_share        the time the mutex was held, as a share of the wall-clock time
//   holds_per_thread  how often it was taken per thread object
//   add_hold_us       the mean hold by the adding thread (queue, start while a slot is free)
//   exit_hold_us      the mean hold by an exit callback (join the finished, start the next)
void BM_DesignFloorLockHold(benchmark::State& p_state) {
  const std::size_t limit = static_cast<std::size_t>(p_state.range(0));
  double wall = 0;
  double heldByAdds = 0;
  double heldByExits = 0;
  std::uint64_t adds = 0;
  std::uint64_t exits = 0;
  for (auto _ : p_state) {
    DesignFloorPool<HoldTimingMutex> pool(limit);
    const double elapsed = runThrough(pool, limitRunThreads);
    p_state.SetIterationTime(elapsed);
    const HoldTimingMutex& mutex = pool.getThreadsMutex();
    wall += elapsed;
    heldByAdds += mutex.getHeldSeconds(true);
    heldByExits += mutex.getHeldSeconds(false);
    adds += mutex.getHolds(true);
    exits += mutex.getHolds(false);
  }
  const double objects = static_cast<double>(p_state.iterations() * limitRunThreads);
  p_state.counters["held_share"] = (heldByAdds + heldByExits) / wall;
  p_state.counters["holds_per_thread"] = static_cast<double>(adds + exits) / objects;
  p_state.counters["add_hold_us"] = heldByAdds / static_cast<double>(adds) * 1e6;
  p_state.counters["exit_hold_us"] = heldByExits / static_cast<double>(exits) * 1e6;
}
BENCHMARK(BM_DesignFloorLockHold)
    ->ArgName("limit")
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The code that `scripts/bench instructions` counts under callgrind, which zeroes its counts
// when one of these functions is entered and writes them out when it returns; all threads
// created inside have been joined by then. No clock and no spin: join() waits for the pool.
constexpr std::size_t countedThreads = 256;

[[gnu::noinline]] void countedRawThreads() {
  for (std::size_t i = 0; i < countedThreads; ++i) {
    boost::thread* const thread = new boost::thread(&emptyBody);
    thread->join();
    delete thread;
  }
}

[[gnu::noinline]] void countedBoostThreads() {
  for (std::size_t i = 0; i < countedThreads; ++i) {
    BoostThread* const thread = new EmptyThread;
    thread->start();
    thread->join();
    delete thread;
  }
}

template <typename Pool>
void runAllThenJoin(Pool& p_pool) {
  Latch bodiesDone(countedThreads);
  for (std::size_t i = 0; i < countedThreads; ++i) {
    addSignallingThread(p_pool, bodiesDone);
  }
  p_pool.join();
}

[[gnu::noinline]] void countedPool() {
  BoostThreadPool pool(scaleLimit, "Bench");
  runAllThenJoin(pool);
}

[[gnu::noinline]] void countedDesignFloor() {
  DesignFloorPool<> pool(scaleLimit);
  runAllThenJoin(pool);
}

// Runs each counted function once; its times mean nothing.
void BM_CountedAlone(benchmark::State& p_state) {
  for (auto _ : p_state) {
    countedRawThreads();
    countedBoostThreads();
    countedPool();
    countedDesignFloor();
  }
}
BENCHMARK(BM_CountedAlone)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

// Heap allocations per thread object (operator new, on every thread of the process) at
// limit 16: the pool, its design floor and the hand-written window, 256 objects each. The
// counts hardly vary, so they are taken once.
void BM_AllocationsPerThread(benchmark::State& p_state) {
  const double objects = static_cast<double>(limitRunThreads);
  for (auto _ : p_state) {
    {
      const Allocations allocations;
      runThroughPool(scaleLimit, limitRunThreads);
      p_state.counters["pool"] = static_cast<double>(allocations.get()) / objects;
    }
    {
      const Allocations allocations;
      runThroughDesignFloor(scaleLimit, limitRunThreads);
      p_state.counters["design_floor"] = static_cast<double>(allocations.get()) / objects;
    }
    {
      const Allocations allocations;
      runWithHandWrittenLimit(scaleLimit, limitRunThreads);
      p_state.counters["hand_written"] = static_cast<double>(allocations.get()) / objects;
    }
  }
}
BENCHMARK(BM_AllocationsPerThread)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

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
    // The held thread finishes too.
    waitUntilFinished(pool, bodiesDone, pending + 1);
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

// How long the pool's join(), called right after the add, takes for a body of the argument's
// milliseconds: join() looks, pauses its 100 ms and looks again, so a body shorter than the
// pause still costs the whole pause. A fixed count: every iteration lasts a pause or two.
void BM_PoolJoinShortBatch(benchmark::State& p_state) {
  const auto work = std::chrono::milliseconds(p_state.range(0));
  for (auto _ : p_state) {
    Clock::time_point returned;
    BoostThreadPool pool(0, "Bench");
    const Clock::time_point begin = Clock::now();
    pool.addPendingThread(new TimedThread(work, returned));
    pool.join();
    p_state.SetIterationTime(seconds(Clock::now() - begin));
  }
}
BENCHMARK(BM_PoolJoinShortBatch)
    ->ArgName("work_ms")
    ->ArgsProduct({{20, 60, 130}})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
