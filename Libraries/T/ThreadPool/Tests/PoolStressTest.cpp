// SPDX-License-Identifier: MIT
// Several pools under many callers at once: adders hand over tens of thousands of short
// thread objects while controllers change the limits and cancel, stop and wait by id. The run
// is seeded (KEL_STRESS_SEED, else the clock; printed) and sized by KEL_STRESS_SCALE
// (default 1), so that a slow sanitizer build can run it smaller. And a soak of a million
// tiny jobs, sized by KEL_STRESS_SCALE too.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Environment.hpp"
#include "TestThread.hpp"
#include "ThreadCreationFaults.hpp"
#include "kel/thread/BoostThreadPool.hpp"

namespace {

using kel::test::ConcurrencyMeter;
using kel::test::Gate;
using kel::test::TestThread;
using kel::test::ThreadCreationFaults;
using kel::test::ThreadRecord;
using kel::thread::BoostThreadPool;
using Random = std::mt19937_64;

constexpr size_t kPools = 3;
constexpr size_t kAdders = 4;
constexpr size_t kControllers = 2;
constexpr size_t kObjectsPerAdderAtScale1 = 6000;
// Adders hold back while a pool has this many pending, so that removing a limit starts a
// bounded number of threads at once and a wait by id does not sit behind a long queue.
constexpr size_t kPendingCap = 200;
constexpr size_t kLimits[] = {0, 1, 2, 3, 5, 8};

uint64_t seedFromEnvironment() {
  return kel::test::environmentNumber<uint64_t>("KEL_STRESS_SEED")
      .value_or(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
}

double scaleFromEnvironment() {
  const double scale = kel::test::environmentNumber<double>("KEL_STRESS_SCALE").value_or(1.0);
  if (scale <= 0) {
    throw std::invalid_argument("KEL_STRESS_SCALE must be above 0");
  }
  return scale;
}

// p_atScale1 objects at scale 1, at least one.
size_t scaled(size_t p_atScale1, double p_scale) {
  return std::max<size_t>(1, static_cast<size_t>(static_cast<double>(p_atScale1) * p_scale));
}

enum class FaultMode { None, OneFailure, SeveralInARow, EveryNth };

struct ModeCase {
  const char* name;
  FaultMode mode;
};

// Names the case in test listings instead of its bytes.
void PrintTo(const ModeCase& p_case, std::ostream* p_out) { *p_out << p_case.name; }

const ModeCase kModeCases[] = {
    {"NoFaults", FaultMode::None},
    {"OneFailure", FaultMode::OneFailure},
    {"SeveralFailuresInARow", FaultMode::SeveralInARow},
    {"EveryNthCreationFails", FaultMode::EveryNth},
};

constexpr uint64_t kFailuresInARow = 5;
constexpr uint64_t kFailEvery = 37;

// The ids handed to one pool, for the controllers to pick from.
class IdBoard {
 public:
  void add(uint64_t p_id) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_ids.push_back(p_id);
  }

  // Mostly one of the latest ids, which are likely still pending or running.
  bool pick(Random& p_random, uint64_t& p_id) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ids.empty()) {
      return false;
    }
    const size_t window = p_random() % 4 == 0 ? m_ids.size() : std::min<size_t>(m_ids.size(), 32);
    p_id = m_ids[m_ids.size() - 1 - p_random() % window];
    return true;
  }

 private:
  std::mutex m_mutex;
  std::vector<uint64_t> m_ids;
};

struct Entry {
  std::shared_ptr<ThreadRecord> record;
  size_t pool;
};

class PoolStressTest : public testing::TestWithParam<ModeCase> {
 protected:
  void SetUp() override { ThreadCreationFaults::reset(); }
  void TearDown() override { ThreadCreationFaults::reset(); }
};

TEST_P(PoolStressTest, EveryObjectRunsAtMostOnceAndIsDestroyedOnce) {
  const FaultMode mode = GetParam().mode;
  const uint64_t seed = seedFromEnvironment();
  const double scale = scaleFromEnvironment();
  const size_t perAdder = scaled(kObjectsPerAdderAtScale1, scale);
  std::printf(
      "[ stress   ] %s: KEL_STRESS_SEED=%llu KEL_STRESS_SCALE=%g: %zu pools, %zu adders x %zu "
      "objects, %zu controllers\n",
      GetParam().name, static_cast<unsigned long long>(seed), scale, kPools, kAdders, perAdder,
      kControllers);
  std::fflush(stdout);
  SCOPED_TRACE("KEL_STRESS_SEED=" + std::to_string(seed));
  const auto begin = std::chrono::steady_clock::now();

  Random mainRandom(seed);
  std::vector<std::unique_ptr<BoostThreadPool>> pools;
  for (size_t p = 0; p < kPools; ++p) {
    pools.push_back(std::make_unique<BoostThreadPool>(kLimits[mainRandom() % std::size(kLimits)],
                                                      "Stress" + std::to_string(p)));
  }
  std::vector<IdBoard> boards(kPools);

  switch (mode) {
    case FaultMode::None:
      break;
    case FaultMode::OneFailure:
      ThreadCreationFaults::failNext(1);
      break;
    case FaultMode::SeveralInARow:
      ThreadCreationFaults::failNext(kFailuresInARow);
      break;
    case FaultMode::EveryNth:
      ThreadCreationFaults::failEvery(kFailEvery);
      break;
  }

  std::atomic<uint64_t> startFailures{0};
  std::atomic<uint64_t> otherErrors{0};
  // Failed starts reach only the calls of adders and controllers: one inside a worker's exit
  // leaves the thread first in the pending queue for the next start, and reports nothing.
  auto guarded = [&](auto p_call) {
    try {
      p_call();
    } catch (const kel::IOException&) {
      ++startFailures;
    } catch (const kel::Exception& e) {
      ++otherErrors;
      ADD_FAILURE() << e.str();
    }
  };

  std::vector<std::vector<Entry>> added(kAdders);
  std::vector<std::thread> adders;
  for (size_t a = 0; a < kAdders; ++a) {
    adders.emplace_back([&, a] {
      ThreadCreationFaults::enableOnThisThread();
      Random random(seed + 1 + a);
      added[a].reserve(perAdder);
      for (size_t i = 0; i < perAdder; ++i) {
        const size_t p = random() % kPools;
        BoostThreadPool& pool = *pools[p];
        for (int waits = 0; waits < 200 && pool.getPendingThreads() > kPendingCap; ++waits) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        const auto created = TestThread::create();
        added[a].push_back({created.second, p});
        // Refused or not, the pool owns the object from here on.
        guarded([&] { pool.addPendingThread(created.first); });
        boards[p].add(created.second->threadId);
      }
      ThreadCreationFaults::disableOnThisThread();
    });
  }

  std::atomic<bool> addersDone{false};
  std::atomic<uint64_t> controlCalls{0};
  std::vector<std::thread> controllers;
  for (size_t c = 0; c < kControllers; ++c) {
    controllers.emplace_back([&, c] {
      ThreadCreationFaults::enableOnThisThread();
      Random random(seed + 1 + kAdders + c);
      while (!addersDone) {
        const size_t p = random() % kPools;
        BoostThreadPool& pool = *pools[p];
        const unsigned action = random() % 100;
        uint64_t id = 0;
        if (action < 30) {
          const size_t limit = kLimits[random() % std::size(kLimits)];
          guarded([&] { pool.setMaximumRunningThreads(limit); });
        } else if (action < 80) {
          if (boards[p].pick(random, id)) {
            pool.setStopFlag(id);
          }
        } else if (action < 85) {
          if (boards[p].pick(random, id)) {
            guarded([&] { pool.join(id); });
          }
        } else {
          // Readers meanwhile, for the race detector: the counting getters lock, the
          // others do not.
          static_cast<void>(pool.getFinishedThreadsTotal() + pool.getPendingThreads() +
                            pool.getRunningThreads() + pool.getMaximumRunningThreads());
        }
        ++controlCalls;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      ThreadCreationFaults::disableOnThisThread();
    });
  }

  for (std::thread& adder : adders) {
    adder.join();
  }
  addersDone = true;
  for (std::thread& controller : controllers) {
    controller.join();
  }
  const uint64_t injected = ThreadCreationFaults::injected();
  const uint64_t attempts = ThreadCreationFaults::attempts();

  // Each pool ends one of three ways; only the first two leave a pool to look at.
  const char* const endings[] = {"join()", "setStopFlags() then join()", "destructor"};
  for (size_t p = 0; p < kPools; ++p) {
    const unsigned ending = mainRandom() % 3;
    SCOPED_TRACE(pools[p]->getIdentifier() + " ended by " + endings[ending]);
    if (ending == 1) {
      pools[p]->setStopFlags();
    }
    if (ending <= 1) {
      pools[p]->join();
      EXPECT_EQ(pools[p]->getPendingThreads(), 0u);
      EXPECT_EQ(pools[p]->getRunningThreads(), 0u);
    }
    uint64_t ran = 0;
    for (const std::vector<Entry>& entries : added) {
      for (const Entry& entry : entries) {
        if (entry.pool == p) {
          ran += static_cast<uint64_t>(entry.record->runs);
        }
      }
    }
    if (ending <= 1) {
      EXPECT_EQ(pools[p]->getFinishedThreadsTotal(), ran);
    }
    pools[p].reset();
  }

  uint64_t objects = 0;
  uint64_t ran = 0;
  uint64_t cancelled = 0;
  uint64_t faulty = 0;
  for (const std::vector<Entry>& entries : added) {
    for (const Entry& entry : entries) {
      const ThreadRecord& record = *entry.record;
      ++objects;
      const int runs = record.runs;
      ran += static_cast<uint64_t>(runs);
      cancelled += runs == 0 ? 1 : 0;
      // At most one run; destroyed once; a thread that ran was joined before it was deleted,
      // and one deleted unrun never ran afterwards.
      const bool sound = runs <= 1 && record.finishes == runs && record.destructions == 1 &&
                         record.finishesAtDestruction == runs;
      if (!sound && ++faulty <= 10) {
        ADD_FAILURE() << "thread " << record.threadId << " in pool " << entry.pool << ": runs "
                      << runs << ", finishes " << record.finishes << ", destructions "
                      << record.destructions << ", finishes at destruction "
                      << record.finishesAtDestruction;
      }
    }
  }
  EXPECT_EQ(faulty, 0u);
  EXPECT_EQ(otherErrors, 0u);
  EXPECT_EQ(startFailures, injected);
  switch (mode) {
    case FaultMode::None:
      EXPECT_EQ(injected, 0u);
      break;
    case FaultMode::OneFailure:
      EXPECT_EQ(injected, 1u);
      break;
    case FaultMode::SeveralInARow:
      EXPECT_EQ(injected, kFailuresInARow);
      break;
    case FaultMode::EveryNth:
      // Only the adders' and controllers' creations count; on a slow run most starts happen
      // in worker exits, so there may be fewer than kFailEvery of them.
      EXPECT_EQ(injected, attempts / kFailEvery);
      break;
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf(
      "[ stress   ] %s: %llu objects, %llu ran, %llu cancelled unrun, %llu control calls, "
      "%llu start failures injected, %.2f s\n",
      GetParam().name, static_cast<unsigned long long>(objects),
      static_cast<unsigned long long>(ran), static_cast<unsigned long long>(cancelled),
      static_cast<unsigned long long>(controlCalls.load()),
      static_cast<unsigned long long>(injected), seconds);
}

INSTANTIATE_TEST_SUITE_P(FaultModes, PoolStressTest, testing::ValuesIn(kModeCases),
                         [](const testing::TestParamInfo<ModeCase>& p_info) {
                           return std::string(p_info.param.name);
                         });

constexpr size_t kLoadObjectsPerAdderAtScale1 = 3000;
constexpr uint64_t kLoadFailEvery = 7;

struct LoadEntry {
  std::shared_ptr<ThreadRecord> record;
  size_t pool;
};

// Thread creation fails steadily on every thread, the workers' own starts of their successors
// included. Nothing ends the process: every object runs once, in the order its adder added it,
// no pool runs more than its limit, and every failure is accounted for: each one is reported
// to the caller that tried, or was in a worker's exit and retried later.
TEST(PoolLoadTest, CreationFailingOnEveryThreadLeavesEveryObjectRunOnceInOrder) {
  const uint64_t seed = seedFromEnvironment();
  const double scale = scaleFromEnvironment();
  const size_t perAdder = scaled(kLoadObjectsPerAdderAtScale1, scale);
  std::printf(
      "[ load     ] KEL_STRESS_SEED=%llu KEL_STRESS_SCALE=%g: %zu adders x %zu objects, "
      "every %llu-th creation fails\n",
      static_cast<unsigned long long>(seed), scale, kAdders, perAdder,
      static_cast<unsigned long long>(kLoadFailEvery));
  std::fflush(stdout);
  SCOPED_TRACE("KEL_STRESS_SEED=" + std::to_string(seed));

  const size_t limits[] = {8, 0};
  std::vector<std::unique_ptr<BoostThreadPool>> pools;
  std::vector<std::shared_ptr<ConcurrencyMeter>> meters;
  for (const size_t limit : limits) {
    pools.push_back(std::make_unique<BoostThreadPool>(limit, "Load" + std::to_string(limit)));
    meters.push_back(std::make_shared<ConcurrencyMeter>());
  }

  std::atomic<uint64_t> seen{0};
  const auto tryStart = [&seen](auto p_call) {
    try {
      p_call();
    } catch (const kel::IOException&) {
      ++seen;
    }
  };
  // The adders exist before failures begin: creating them must not fail.
  Gate go;
  std::vector<std::vector<LoadEntry>> added(kAdders);
  std::vector<std::thread> adders;
  for (size_t a = 0; a < kAdders; ++a) {
    adders.emplace_back([&, a] {
      ThreadCreationFaults::enableOnThisThread();
      go.waitFor(std::chrono::seconds(10));
      Random random(seed + 1 + a);
      added[a].reserve(perAdder);
      for (size_t i = 0; i < perAdder; ++i) {
        const size_t p = random() % pools.size();
        for (int waits = 0; waits < 200 && pools[p]->getPendingThreads() > kPendingCap; ++waits) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        TestThread::Options options;
        options.meter = meters[p];
        options.work = std::chrono::microseconds(500);
        const auto created = TestThread::create(options);
        added[a].push_back({created.second, p});
        // A failed start leaves a thread pending; the pool tries it again later.
        tryStart([&] { pools[p]->addPendingThread(created.first); });
      }
      ThreadCreationFaults::disableOnThisThread();
    });
  }
  ThreadCreationFaults::reset();
  ThreadCreationFaults::enableOnThisThread();
  ThreadCreationFaults::enableEverywhere();
  ThreadCreationFaults::failEvery(kLoadFailEvery);
  go.open();
  for (std::thread& adder : adders) {
    adder.join();
  }
  std::vector<uint64_t> addedTo(pools.size(), 0);
  for (const std::vector<LoadEntry>& entries : added) {
    for (const LoadEntry& entry : entries) {
      ++addedTo[entry.pool];
    }
  }
  for (size_t p = 0; p < pools.size(); ++p) {
    SCOPED_TRACE(pools[p]->getIdentifier());
    // join() retries the pending threads on every pass and reports a failure of its own.
    bool joined = false;
    for (int attempt = 0; attempt < 1000 && !joined; ++attempt) {
      tryStart([&] {
        pools[p]->join();
        joined = true;
      });
    }
    EXPECT_TRUE(joined);
    EXPECT_EQ(pools[p]->getFinishedThreadsTotal(), addedTo[p]);
    pools[p].reset();
  }
  const uint64_t injected = ThreadCreationFaults::injected();
  const uint64_t injectedElsewhere = ThreadCreationFaults::injectedElsewhere();
  ThreadCreationFaults::disableOnThisThread();
  ThreadCreationFaults::reset();

  uint64_t faulty = 0;
  uint64_t outOfOrder = 0;
  for (size_t a = 0; a < kAdders; ++a) {
    std::vector<uint64_t> lastCreation(pools.size(), 0);
    for (const LoadEntry& entry : added[a]) {
      const ThreadRecord& record = *entry.record;
      const bool sound = record.runs == 1 && record.finishes == 1 && record.destructions == 1 &&
                         record.finishesAtDestruction == 1;
      if (!sound && ++faulty <= 10) {
        ADD_FAILURE() << "thread " << record.threadId << ": runs " << record.runs << ", finishes "
                      << record.finishes << ", destructions " << record.destructions;
      }
      // Threads of one adder and one pool were started in the order they were added.
      if (record.creationNumber <= lastCreation[entry.pool] && ++outOfOrder <= 10) {
        ADD_FAILURE() << "thread " << record.threadId << " was created as number "
                      << record.creationNumber << ", after number " << lastCreation[entry.pool]
                      << " that its adder added later";
      }
      lastCreation[entry.pool] = record.creationNumber;
    }
  }
  EXPECT_EQ(faulty, 0u);
  EXPECT_EQ(outOfOrder, 0u);
  EXPECT_LE(meters[0]->most(), 8);
  EXPECT_GE(meters[0]->most(), 1);
  EXPECT_GT(injected, 0u);
  EXPECT_EQ(injected, seen + injectedElsewhere);
  std::printf(
      "[ load     ] %llu objects; at most %d running at once at limit 8, %d without a "
      "limit; %llu start failures: %llu reported to callers, %llu in workers' exits\n",
      static_cast<unsigned long long>(addedTo[0] + addedTo[1]), meters[0]->most(),
      meters[1]->most(), static_cast<unsigned long long>(injected),
      static_cast<unsigned long long>(seen.load()),
      static_cast<unsigned long long>(injectedElsewhere));
}

// --- a real shortage: an address-space limit with room for about a dozen thread stacks -------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

class NappingThread : public kel::thread::BoostThread {
 public:
  explicit NappingThread(std::atomic<int>& p_runs) : m_runs(p_runs) {}

 protected:
  void run() override {
    ++m_runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

 private:
  std::atomic<int>& m_runs;
};

size_t addressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Runs in a child process of its own: a pool of 64 under an address-space limit that leaves
// room for about 12 thread stacks. Exits 0 when every object ran once and the system refused
// some creations.
[[noreturn]] void runUnderAddressSpaceLimit() {
  constexpr int kObjects = 400;
  // One heap that keeps what is freed, grown beforehand: once the limit is set, the pool's own
  // small allocations find room, and only the thread stacks run out of it.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  {
    std::vector<std::unique_ptr<char[]>> heap;
    for (int chunk = 0; chunk < 512; ++chunk) {
      heap.emplace_back(new char[64 * 1024]);
    }
  }
  std::vector<std::atomic<int>> runs(kObjects);
  std::vector<NappingThread*> objects;
  for (std::atomic<int>& count : runs) {
    objects.push_back(new NappingThread(count));
  }
  auto pool = std::make_unique<BoostThreadPool>(64, "UnderLimit");

  pthread_attr_t attributes;
  size_t stackSize = 0;
  pthread_getattr_default_np(&attributes);
  pthread_attr_getstacksize(&attributes, &stackSize);
  pthread_attr_destroy(&attributes);
  const size_t stackRoom = stackSize + 64 * 1024;  // with its guard page and TLS
  const rlimit limited{addressSpaceInUse() + 12 * stackRoom + (4 << 20), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limited) != 0) {
    std::fprintf(stderr, "setrlimit failed\n");
    std::_Exit(2);
  }

  uint64_t reported = 0;
  for (NappingThread* const object : objects) {
    try {
      pool->addPendingThread(object);
    } catch (const kel::IOException&) {
      // Queued all the same; back off and let running threads finish.
      ++reported;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  bool joined = false;
  for (int attempt = 0; attempt < 1000 && !joined; ++attempt) {
    try {
      pool->join();
      joined = true;
    } catch (const kel::IOException&) {
      ++reported;
    }
  }
  pool.reset();

  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &unlimited);
  int ranOnce = 0;
  for (const std::atomic<int>& count : runs) {
    ranOnce += count == 1 ? 1 : 0;
  }
  const uint64_t refused = ThreadCreationFaults::refusedBySystem();
  std::fprintf(stderr, "ran %d of %d; the system refused %llu creations, %llu reported\n", ranOnce,
               kObjects, static_cast<unsigned long long>(refused),
               static_cast<unsigned long long>(reported));
  std::_Exit(joined && ranOnce == kObjects && refused > 0 ? 0 : 1);
}

TEST(PoolUnderLimitsDeathTest, AddressSpaceForAFewStacksSlowsThePoolDownButEndsNothing) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer's own reservations do not fit under an address-space limit";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runUnderAddressSpaceLimit(), testing::ExitedWithCode(0), "ran 400 of 400; ");
}

// --- a soak: a million tiny jobs in flat memory ----------------------------------------------

constexpr size_t kSoakJobsAtScale1 = 1000000;
// The caller waits for the oldest job before it adds one more beyond this many, as a program
// that streams jobs does; the queue stays short, and what grows is what the pool keeps.
constexpr size_t kSoakWindow = 256;
// Resident memory may wander by allocator caches and page rounding; a job that left as little
// as 8 bytes behind would add 7 MiB over the million.
constexpr size_t kSoakSlack = 6 << 20;

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A million jobs through a pool with a limit of two: every one runs once, on at most two
// workers made for all of them, and resident memory, taken after the first tenth and at each
// further quarter, stays flat. Under a sanitizer a fifth of them (the sanitizers keep freed memory
// in quarantine, so that resident memory says nothing there); KEL_STRESS_SCALE scales both.
TEST(PoolSoakTest, MillionTinyJobsRunOnTheSameWorkersInFlatMemory) {
  const size_t jobs = scaled(kSoakJobsAtScale1 / (kSanitized ? 5 : 1), scaleFromEnvironment());
  BoostThreadPool pool(2, "Soak");
  const uint64_t creationsBefore = ThreadCreationFaults::creations();
  const auto start = std::chrono::steady_clock::now();
  std::deque<std::future<uint64_t>> inFlight;
  uint64_t sum = 0;
  std::vector<size_t> resident;
  const size_t checkpoints[] = {jobs / 10, jobs / 4, jobs / 2, 3 * jobs / 4, jobs};
  size_t next = 0;
  for (size_t index = 0; index < jobs; ++index) {
    if (inFlight.size() == kSoakWindow) {
      sum += inFlight.front().get();
      inFlight.pop_front();
    }
    inFlight.push_back(pool.addPendingTask([index] { return uint64_t{index}; }).result);
    if (index + 1 == checkpoints[next]) {
      resident.push_back(residentBytes());
      ++next;
    }
  }
  for (std::future<uint64_t>& result : inFlight) {
    sum += result.get();
  }
  pool.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_EQ(sum, uint64_t{jobs} * (jobs - 1) / 2);
  EXPECT_EQ(pool.getFinishedThreadsTotal(), jobs);
  // No more workers than the limit, each made once.
  EXPECT_LE(ThreadCreationFaults::creations() - creationsBefore, 2u);
  ASSERT_EQ(resident.size(), 5u);
  const size_t most = *std::max_element(resident.begin() + 1, resident.end());
  std::printf(
      "PoolSoakTest: %zu jobs in %.1f s; resident memory after %zu jobs %zu KiB, then "
      "at most %zu KiB\n",
      jobs, seconds, checkpoints[0], resident[0] >> 10, most >> 10);
  if (!kSanitized) {
    EXPECT_LE(most, resident[0] + kSoakSlack);
  }
}

}  // namespace
