// SPDX-License-Identifier: MIT
// Inputs at the edge of the public interface that the pool accepts: ids that name no thread
// of a pool that is shutting down, and the extreme limits 0 and the largest size_t. The
// refusals themselves (durations, misuse of start and join, refused adds) are tables in
// BoostThreadTest.cpp and BoostThreadPoolTest.cpp.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#include "TestThread.hpp"
#include "kel/thread/BoostThreadPool.hpp"

namespace {

using kel::test::Gate;
using kel::test::Held;
using kel::test::TestThread;
using kel::thread::BoostThreadPool;

const std::chrono::milliseconds kTimeout = std::chrono::seconds(30);
constexpr size_t kLargestLimit = std::numeric_limits<size_t>::max();

struct PoolState {
  size_t pending;
  size_t running;
  uint64_t finishedTotal;
  size_t limit;

  bool operator==(const PoolState& p_other) const {
    return pending == p_other.pending && running == p_other.running &&
           finishedTotal == p_other.finishedTotal && limit == p_other.limit;
  }
};

std::ostream& operator<<(std::ostream& p_stream, const PoolState& p_state) {
  return p_stream << "{pending " << p_state.pending << ", running " << p_state.running
                  << ", finished " << p_state.finishedTotal << ", limit " << p_state.limit << "}";
}

PoolState stateOf(const BoostThreadPool& p_pool) {
  return {p_pool.getPendingThreads(), p_pool.getRunningThreads(), p_pool.getFinishedThreadsTotal(),
          p_pool.getMaximumRunningThreads()};
}

struct UnknownIdCase {
  const char* name;
  std::function<void(BoostThreadPool&, uint64_t)> operation;
};

// A pool that is shutting down and still runs a held thread: stopping or waiting for an id
// it does not hold throws nothing, pauses not, and leaves the held thread alone.
TEST(BadInputTest, UnknownIdsChangeNothingInAShuttingDownPool) {
  const UnknownIdCase cases[] = {
      {"setStopFlag", [](BoostThreadPool& p_pool, uint64_t p_id) { p_pool.setStopFlag(p_id); }},
      {"join", [](BoostThreadPool& p_pool, uint64_t p_id) { p_pool.join(p_id); }},
  };
  for (const UnknownIdCase& c : cases) {
    for (const bool deletedId : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (deletedId ? ", id of a deleted thread" : ", largest id"));
      BoostThreadPool pool(2, "Closing");
      const Held running = kel::test::held(false);  // a stray stop request would not end it
      const Held quick = kel::test::quick();
      pool.addPendingThread(running.thread);
      const uint64_t quickId = pool.addPendingThread(quick.thread);
      pool.join(quickId);  // run, joined and deleted: its id is no longer in the pool
      EXPECT_TRUE(running.record->started.waitFor(kTimeout));
      pool.setStopFlags();  // shutting down; the held thread ignores its stop flag
      const PoolState before = stateOf(pool);

      c.operation(pool, deletedId ? quickId : std::numeric_limits<uint64_t>::max());

      EXPECT_EQ(stateOf(pool), before);
      EXPECT_EQ(running.record->finishes, 0);
      EXPECT_EQ(running.record->destructions, 0);
      EXPECT_EQ(quick.record->destructions, 1);
      running.release->open();
      pool.join();
      EXPECT_EQ(running.record->destructions, 1);
    }
  }
}

struct LimitCase {
  const char* name;
  size_t initial;    // given at construction
  size_t changedTo;  // then set; equal to initial when nothing is changed
};

// 0 and the largest size_t are kept as given, at construction and when set, and both admit
// every pending thread at once; setting the largest size_t from a smaller limit raises it.
TEST(BadInputTest, ExtremeLimitsAreKeptAndAdmitEveryThread) {
  const LimitCase cases[] = {
      {"0 at construction", 0, 0},
      {"largest at construction", kLargestLimit, kLargestLimit},
      {"1 raised to 0", 1, 0},
      {"1 raised to the largest", 1, kLargestLimit},
      {"largest lowered to 0", kLargestLimit, 0},
      {"0 changed to the largest", 0, kLargestLimit},
  };
  constexpr int kThreads = 3;
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    BoostThreadPool pool(c.initial, "Limits");
    EXPECT_EQ(pool.getMaximumRunningThreads(), c.initial);
    const auto release = std::make_shared<Gate>();
    TestThread::Options held;
    held.release = release;
    std::shared_ptr<kel::test::ThreadRecord> records[kThreads];
    for (auto& record : records) {
      TestThread* thread;
      std::tie(thread, record) = TestThread::create(held);
      pool.addPendingThread(thread);
    }
    pool.setMaximumRunningThreads(c.changedTo);
    EXPECT_EQ(pool.getMaximumRunningThreads(), c.changedTo);
    // Every thread was started inside the calls above.
    EXPECT_EQ(pool.getPendingThreads(), 0u);
    EXPECT_EQ(pool.getRunningThreads(), size_t{kThreads});
    release->open();
    pool.join();
    for (const auto& record : records) {
      EXPECT_EQ(record->runs, 1);
      EXPECT_EQ(record->destructions, 1);
    }
    EXPECT_EQ(pool.getFinishedThreadsTotal(), uint64_t{kThreads});
  }
}

}  // namespace
