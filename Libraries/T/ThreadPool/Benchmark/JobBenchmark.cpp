// SPDX-License-Identifier: MIT
// Jobs given as callables, each with a future: the pool's addPendingTask() beside
// boost::asio::thread_pool with as many threads, where a job is a std::packaged_task posted to
// the pool, as its users write it, and beside std::async(std::launch::async), one thread per
// job. All sides run in one process, in turns; the job adds two numbers, so that the figures
// are what a side costs per job.
//
// Times are wall-clock times, taken around exactly the part that is measured.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "Allocations.hpp"
#include "BenchSupport.hpp"
#include "kel/thread/BoostThreadPool.hpp"

namespace {

using kel::bench::Latch;
using kel::bench::medianSecondsInTurns;
using kel::test::HeldBytes;
using Allocations = kel::test::ProcessAllocations;
using Clock = std::chrono::steady_clock;

// The jobs of one burst, added at once and then all collected.
constexpr std::size_t burstJobs = 20000;
// The jobs of one round of "one at a time": add one, wait for its future, repeat.
constexpr std::size_t oneByOneJobs = 2000;
// The threads of both pools for one at a time and for the memory figures.
constexpr std::size_t oneByOneThreads = 4;
// The jobs held queued for the memory figures.
constexpr std::size_t queuedJobs = 10000;

double seconds(const Clock::duration p_duration) {
  return std::chrono::duration<double>(p_duration).count();
}

// The job: two numbers added.
struct Sum {
  int a;
  int b;
  int operator()() const { return a + b; }
};

// What the job number p_index returns; the sides' sums are checked against it.
Sum job(const std::size_t p_index) { return Sum{static_cast<int>(p_index), 1}; }

long long expectedSum(const std::size_t p_jobs) {
  const auto jobs = static_cast<long long>(p_jobs);
  return jobs * (jobs + 1) / 2;
}

// kel's pool with a limit of p_threads: its workers start as jobs need them and stay idle
// for the pool's idle time (10 s) between jobs.
class KelSide {
 public:
  explicit KelSide(const std::size_t p_threads) : m_pool(p_threads, "Bench") {}

  template <typename Callable>
  auto submit(Callable p_job) {
    return m_pool.addPendingTask(std::move(p_job)).result;
  }

 private:
  kel::thread::BoostThreadPool m_pool;
};

// boost::asio::thread_pool with p_threads threads, which start with it.
class AsioSide {
 public:
  explicit AsioSide(const std::size_t p_threads) : m_pool(p_threads) {}
  ~AsioSide() { m_pool.join(); }
  AsioSide(const AsioSide&) = delete;
  AsioSide& operator=(const AsioSide&) = delete;

  template <typename Callable>
  auto submit(Callable p_job) {
    std::packaged_task<std::invoke_result_t<Callable&>()> task(std::move(p_job));
    auto future = task.get_future();
    boost::asio::post(m_pool, std::move(task));
    return future;
  }

 private:
  boost::asio::thread_pool m_pool;
};

// std::async per job: a thread each, joined when its future is waited for.
class AsyncSide {
 public:
  template <typename Callable>
  auto submit(Callable p_job) {
    return std::async(std::launch::async, std::move(p_job));
  }
};

// Starts every thread of a pool side once: p_threads jobs that each wait until all of them
// run, so that all run at once; then a tenth of a burst untimed, for the allocator's caches.
template <typename Side>
void warm(Side& p_side, const std::size_t p_threads) {
  Latch running(p_threads);
  std::vector<std::future<int>> futures;
  for (std::size_t i = 0; i < p_threads; ++i) {
    futures.push_back(p_side.submit([&running] {
      running.countDown();
      running.wait();
      return 0;
    }));
  }
  for (std::future<int>& future : futures) {
    future.get();
  }
  futures.clear();
  for (std::size_t i = 0; i < burstJobs / 10; ++i) {
    futures.push_back(p_side.submit(job(i)));
  }
  for (std::future<int>& future : futures) {
    future.get();
  }
}

// One burst: burstJobs jobs added, then every future collected and released. Returns the
// time from the first add until the last future is gone; p_sum gets the results' sum.
template <typename Side>
double burst(Side& p_side, std::vector<std::future<int>>& p_futures, long long& p_sum) {
  p_futures.clear();
  p_futures.reserve(burstJobs);
  long long sum = 0;
  const Clock::time_point begin = Clock::now();
  for (std::size_t i = 0; i < burstJobs; ++i) {
    p_futures.push_back(p_side.submit(job(i)));
  }
  for (std::future<int>& future : p_futures) {
    sum += future.get();
  }
  p_futures.clear();
  const Clock::time_point end = Clock::now();
  p_sum = sum;
  return seconds(end - begin);
}

// One round of one job at a time: add one, wait for its result, then the next.
template <typename Side>
double oneByOne(Side& p_side, long long& p_sum) {
  long long sum = 0;
  const Clock::time_point begin = Clock::now();
  for (std::size_t i = 0; i < oneByOneJobs; ++i) {
    sum += p_side.submit(job(i)).get();
  }
  const Clock::time_point end = Clock::now();
  p_sum = sum;
  return seconds(end - begin);
}

constexpr const char* wrongSum = "the jobs' results do not add up";

// Bursts on the warm pools, kel's and asio's, with as many threads, in turns. Argument: the
// threads (kel's limit). Per repetition, counters:
//   kel_us, asio_us   the median time per job of each
//   kel_per_asio      the ratio of those medians
void BM_JobBurst(benchmark::State& p_state) {
  const auto threads = static_cast<std::size_t>(p_state.range(0));
  KelSide kel(threads);
  AsioSide asio(threads);
  warm(kel, threads);
  warm(asio, threads);
  std::vector<std::future<int>> futures;
  bool correct = true;
  const auto [kelSeconds, asioSeconds] =
      medianSecondsInTurns<2>(p_state, [&](const std::size_t p_side) {
        long long sum = 0;
        const double elapsed = p_side == 0 ? burst(kel, futures, sum) : burst(asio, futures, sum);
        correct = correct && sum == expectedSum(burstJobs);
        return elapsed;
      });
  if (!correct) {
    p_state.SkipWithError(wrongSum);
    return;
  }
  const double perJob = 1e6 / static_cast<double>(burstJobs);
  p_state.counters["kel_us"] = kelSeconds * perJob;
  p_state.counters["asio_us"] = asioSeconds * perJob;
  p_state.counters["kel_per_asio"] = kelSeconds / asioSeconds;
}
BENCHMARK(BM_JobBurst)
    ->ArgName("threads")
    ->ArgsProduct({{1, 4, 16, 64}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same bursts through std::async, a thread per job. Counter async_us: the time per job.
void BM_JobBurstAsync(benchmark::State& p_state) {
  AsyncSide async;
  std::vector<std::future<int>> futures;
  double total = 0;
  for (auto _ : p_state) {
    long long sum = 0;
    const double elapsed = burst(async, futures, sum);
    if (sum != expectedSum(burstJobs)) {
      p_state.SkipWithError(wrongSum);
      break;
    }
    p_state.SetIterationTime(elapsed);
    total += elapsed;
  }
  p_state.counters["async_us"] =
      total * 1e6 / static_cast<double>(p_state.iterations() * burstJobs);
}
BENCHMARK(BM_JobBurstAsync)->UseManualTime()->Unit(benchmark::kMillisecond);

// One job at a time on the warm pools with 4 threads, and through std::async, in turns. Per
// repetition, counters:
//   kel_us, asio_us, async_us      the median time per job of each
//   kel_per_asio, kel_per_async    the ratios of those medians
void BM_JobOneByOne(benchmark::State& p_state) {
  KelSide kel(oneByOneThreads);
  AsioSide asio(oneByOneThreads);
  AsyncSide async;
  warm(kel, oneByOneThreads);
  warm(asio, oneByOneThreads);
  bool correct = true;
  const auto [kelSeconds, asioSeconds, asyncSeconds] =
      medianSecondsInTurns<3>(p_state, [&](const std::size_t p_side) {
        long long sum = 0;
        const double elapsed = p_side == 0   ? oneByOne(kel, sum)
                               : p_side == 1 ? oneByOne(asio, sum)
                                             : oneByOne(async, sum);
        correct = correct && sum == expectedSum(oneByOneJobs);
        return elapsed;
      });
  if (!correct) {
    p_state.SkipWithError(wrongSum);
    return;
  }
  const double perJob = 1e6 / static_cast<double>(oneByOneJobs);
  p_state.counters["kel_us"] = kelSeconds * perJob;
  p_state.counters["asio_us"] = asioSeconds * perJob;
  p_state.counters["async_us"] = asyncSeconds * perJob;
  p_state.counters["kel_per_asio"] = kelSeconds / asioSeconds;
  p_state.counters["kel_per_async"] = kelSeconds / asyncSeconds;
}
BENCHMARK(BM_JobOneByOne)
    ->ArgName("threads")
    ->Arg(oneByOneThreads)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One side's bursts alone, for a profiler (perf record) to see that side's code only. Argument:
// the threads. Left out of the measured runs, whose filter leaves out the names with "Alone".
template <typename Side>
void burstsAlone(benchmark::State& p_state) {
  const auto threads = static_cast<std::size_t>(p_state.range(0));
  Side side(threads);
  warm(side, threads);
  std::vector<std::future<int>> futures;
  for (auto _ : p_state) {
    long long sum = 0;
    p_state.SetIterationTime(burst(side, futures, sum));
    if (sum != expectedSum(burstJobs)) {
      p_state.SkipWithError(wrongSum);
      break;
    }
  }
}

void BM_KelJobBurstAlone(benchmark::State& p_state) { burstsAlone<KelSide>(p_state); }
BENCHMARK(BM_KelJobBurstAlone)
    ->ArgName("threads")
    ->ArgsProduct({{1, 4, 16, 64}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_AsioJobBurstAlone(benchmark::State& p_state) { burstsAlone<AsioSide>(p_state); }
BENCHMARK(BM_AsioJobBurstAlone)
    ->ArgName("threads")
    ->ArgsProduct({{1, 4, 16, 64}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The heap memory that queuing jobs takes on the adding thread: every thread of the side runs
// a job that waits for a release, while queuedJobs more are added, with their futures kept in
// a vector reserved beforehand. p_bytesPerJob: what the adds hold at the end, per job (the
// job, its future's shared state, the queue's share); p_peakBytes: the most they held at once.
template <typename Side>
void measureQueued(Side& p_side, const std::size_t p_threads, double& p_bytesPerJob,
                   double& p_peakBytes) {
  Latch running(p_threads);
  Latch release(1);
  std::vector<std::future<int>> futures;
  futures.reserve(p_threads + queuedJobs);
  for (std::size_t i = 0; i < p_threads; ++i) {
    futures.push_back(p_side.submit([&running, &release] {
      running.countDown();
      release.wait();
      return 0;
    }));
  }
  running.wait();
  {
    const HeldBytes held;
    for (std::size_t i = 0; i < queuedJobs; ++i) {
      futures.push_back(p_side.submit(job(i)));
    }
    p_bytesPerJob = static_cast<double>(held.get()) / static_cast<double>(queuedJobs);
    p_peakBytes = static_cast<double>(held.peak());
  }
  release.countDown();
  for (std::future<int>& future : futures) {
    future.get();
  }
}

// The heap allocations (operator new, on every thread of the process) of one burst on a warm
// side, per job.
template <typename Side>
double allocationsPerJob(Side& p_side) {
  std::vector<std::future<int>> futures;
  futures.reserve(burstJobs);
  long long sum = 0;
  const Allocations allocations;
  burst(p_side, futures, sum);
  return static_cast<double>(allocations.get()) / static_cast<double>(burstJobs);
}

// The heap of jobs, kel's pool beside asio's, each with 4 threads. Counters, not times:
//   kel_bytes_per_job, asio_bytes_per_job              the heap a queued job holds
//   kel_peak_kib, asio_peak_kib                        the most held while 10,000 were queued
//   kel_allocations_per_job, asio_allocations_per_job  heap allocations per job of a burst
// The counts hardly vary, so they are taken once.
void BM_QueuedJobMemory(benchmark::State& p_state) {
  for (auto _ : p_state) {
    double bytesPerJob[2] = {};
    double peakBytes[2] = {};
    double allocations[2] = {};
    {
      KelSide kel(oneByOneThreads);
      warm(kel, oneByOneThreads);
      measureQueued(kel, oneByOneThreads, bytesPerJob[0], peakBytes[0]);
      allocations[0] = allocationsPerJob(kel);
    }
    {
      AsioSide asio(oneByOneThreads);
      warm(asio, oneByOneThreads);
      measureQueued(asio, oneByOneThreads, bytesPerJob[1], peakBytes[1]);
      allocations[1] = allocationsPerJob(asio);
    }
    p_state.counters["kel_bytes_per_job"] = bytesPerJob[0];
    p_state.counters["asio_bytes_per_job"] = bytesPerJob[1];
    p_state.counters["kel_peak_kib"] = peakBytes[0] / 1024;
    p_state.counters["asio_peak_kib"] = peakBytes[1] / 1024;
    p_state.counters["kel_allocations_per_job"] = allocations[0];
    p_state.counters["asio_allocations_per_job"] = allocations[1];
  }
}
BENCHMARK(BM_QueuedJobMemory)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

// The code that `scripts/bench instructions` counts under callgrind per job: one burst on a
// warm pool of 4 threads, every future collected and released, all threads' instructions from
// its first add until its last result. Before it, the pool has run a burst, so that the heap is
// as a program that uses the pool finds it; the futures' vector is reserved outside, since
// freeing a block that large makes glibc consolidate its free chunks, which would be counted
// as the jobs'. No clock and no spin.
template <typename Side>
void runCountedBurst(Side& p_side, std::vector<std::future<int>>& p_futures) {
  for (std::size_t i = 0; i < burstJobs; ++i) {
    p_futures.push_back(p_side.submit(job(i)));
  }
  long long sum = 0;
  for (std::future<int>& future : p_futures) {
    sum += future.get();
  }
  p_futures.clear();
  benchmark::DoNotOptimize(sum);
}

using Futures = std::vector<std::future<int>>;

[[gnu::noinline]] void countedKelJobs(KelSide& p_side, Futures& p_futures) {
  runCountedBurst(p_side, p_futures);
}

[[gnu::noinline]] void countedAsioJobs(AsioSide& p_side, Futures& p_futures) {
  runCountedBurst(p_side, p_futures);
}

template <typename Side>
void countBurst(void (*const p_counted)(Side&, Futures&)) {
  Side side(oneByOneThreads);
  warm(side, oneByOneThreads);
  Futures futures;
  long long sum = 0;
  burst(side, futures, sum);
  p_counted(side, futures);
}

// Runs each counted function once; its times mean nothing. Left out of the measured runs,
// whose filter leaves out the names with "Alone".
void BM_CountedJobsAlone(benchmark::State& p_state) {
  for (auto _ : p_state) {
    countBurst(&countedKelJobs);
    countBurst(&countedAsioJobs);
  }
}
BENCHMARK(BM_CountedJobsAlone)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace
