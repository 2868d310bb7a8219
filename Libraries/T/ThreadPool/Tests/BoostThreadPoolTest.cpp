// SPDX-License-Identifier: MIT
#include "kel/thread/BoostThreadPool.hpp"

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_io.hpp>

#include "Allocations.hpp"
#include "KelTestMacros.hpp"
#include "PauseProbe.hpp"
#include "TestThread.hpp"
#include "ThreadCreationFaults.hpp"

namespace {

using kel::test::eventually;
using kel::test::Gate;
using kel::test::Held;
using kel::test::held;
using kel::test::kStartFailure;
using kel::test::ownStackSize;
using kel::test::PauseProbe;
using kel::test::pausesOf;
using kel::test::quick;
using kel::test::ScopedPauseProbe;
using kel::test::ScopedThreadCreationFaults;
using kel::test::TestThread;
using kel::test::ThreadCreationFaults;
using kel::test::ThreadRecord;
using kel::thread::BoostThreadPool;
using std::chrono::milliseconds;

constexpr milliseconds kGateTimeout{10000};
// join() pauses 100 ms and join(id) 50 ms per pass. "Returns at once" is checked as "made no
// pause", which a loaded machine cannot blur.
constexpr milliseconds kPoolPause{100};
constexpr milliseconds kThreadPause{50};

void expectRanOnceAndDestroyedOnce(const Held& p_held) {
  SCOPED_TRACE("thread " + std::to_string(p_held.id()));
  EXPECT_EQ(p_held.record->runs, 1);
  EXPECT_EQ(p_held.record->finishes, 1);
  EXPECT_EQ(p_held.record->destructions, 1);
  // Joined before it was deleted: its body had returned when the destructor ran.
  EXPECT_EQ(p_held.record->finishesAtDestruction, 1);
}

void expectDestroyedUnrun(const Held& p_held) {
  SCOPED_TRACE("thread " + std::to_string(p_held.id()));
  EXPECT_EQ(p_held.record->runs, 0);
  EXPECT_EQ(p_held.record->destructions, 1);
}

void expectPool(const BoostThreadPool& p_pool, size_t p_pending, size_t p_running,
                uint64_t p_finishedTotal) {
  EXPECT_EQ(p_pool.getPendingThreads(), p_pending);
  EXPECT_EQ(p_pool.getRunningThreads(), p_running);
  EXPECT_EQ(p_pool.getFinishedThreadsTotal(), p_finishedTotal);
}

bool waitForFinishedTotal(const BoostThreadPool& p_pool, uint64_t p_total) {
  return eventually([&] { return p_pool.getFinishedThreadsTotal() == p_total; });
}

// --- addPendingThread ----------------------------------------------------------------------

TEST(BoostThreadPoolTest, AddReturnsTheThreadsOwnId) {
  BoostThreadPool pool(0, "Ids");
  for (int i = 0; i < 3; ++i) {
    const Held thread = quick();
    EXPECT_EQ(pool.addPendingThread(thread.thread), thread.id());
  }
  pool.join();
}

enum class Shutdown { None, ByJoin, BySetStopFlags };
enum class Handed { Fresh, Null, StartedRunning, StartedJoined };

struct RefusalCase {
  const char* name;
  Shutdown shutdown;
  Handed handed;
  const char* messageTail;
};

// Names the case in test listings instead of its bytes.
void PrintTo(const RefusalCase& p_case, std::ostream* p_out) { *p_out << p_case.name; }

constexpr const char* kShuttingDown = " is shutting down. No new threads can be added!";
constexpr const char* kNull = " was given a null thread!";
constexpr const char* kStarted = " was given an already started thread!";

constexpr RefusalCase kRefusalCases[] = {
    {"after join() on an empty pool", Shutdown::ByJoin, Handed::Fresh, kShuttingDown},
    {"after setStopFlags()", Shutdown::BySetStopFlags, Handed::Fresh, kShuttingDown},
    {"shutdown is checked before started", Shutdown::ByJoin, Handed::StartedRunning, kShuttingDown},
    {"shutdown is checked before null", Shutdown::BySetStopFlags, Handed::Null, kShuttingDown},
    {"null", Shutdown::None, Handed::Null, kNull},
    {"started and running", Shutdown::None, Handed::StartedRunning, kStarted},
    {"started and joined", Shutdown::None, Handed::StartedJoined, kStarted},
};

class BoostThreadPoolRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(BoostThreadPoolRefusalTest, RefusedAddDisposesOfTheThreadAndLeavesThePoolUnchanged) {
  const RefusalCase& refusal = GetParam();
  BoostThreadPool pool(1, "Refusals");
  // Contents the refusal must leave alone: one running, one pending (none before a join).
  std::vector<Held> contents;
  if (refusal.shutdown != Shutdown::ByJoin) {
    contents = {held(false), held(false)};
    pool.addPendingThread(contents[0].thread);
    pool.addPendingThread(contents[1].thread);
    ASSERT_TRUE(contents[0].record->started.waitFor(kGateTimeout));
  }
  if (refusal.shutdown == Shutdown::ByJoin) {
    pool.join();
  } else if (refusal.shutdown == Shutdown::BySetStopFlags) {
    pool.setStopFlags();
  }
  const size_t pendingBefore = pool.getPendingThreads();
  const size_t runningBefore = pool.getRunningThreads();

  Held handed{nullptr, nullptr, nullptr};
  if (refusal.handed != Handed::Null) {
    handed = held(true);
  }
  if (refusal.handed == Handed::StartedRunning) {
    handed.thread->start();
    ASSERT_TRUE(handed.record->started.waitFor(kGateTimeout));
  } else if (refusal.handed == Handed::StartedJoined) {
    handed.release->open();
    handed.thread->start();
    handed.thread->join();
  }

  EXPECT_KEL_THROW(pool.addPendingThread(handed.thread), kel::IllegalArgumentException,
                   std::string("Thread pool Refusals") + refusal.messageTail);

  if (handed.record) {
    EXPECT_EQ(handed.record->destructions, 1);
  }
  if (refusal.handed == Handed::Fresh) {
    EXPECT_EQ(handed.record->runs, 0);
  }
  if (refusal.handed == Handed::StartedRunning) {
    // Asked to stop, and joined before it was deleted.
    EXPECT_TRUE(handed.record->sawStopFlag);
    EXPECT_EQ(handed.record->finishesAtDestruction, 1);
  }
  EXPECT_EQ(pool.getPendingThreads(), pendingBefore);
  EXPECT_EQ(pool.getRunningThreads(), runningBefore);
  EXPECT_EQ(pool.getFinishedThreadsTotal(), 0u);
  for (const Held& thread : contents) {
    thread.release->open();
  }
}

INSTANTIATE_TEST_SUITE_P(BoostThreadPoolTest, BoostThreadPoolRefusalTest,
                         testing::ValuesIn(kRefusalCases), kel::test::CaseName());

// Adds race the start of join(). Under ThreadSanitizer this is also what shows an add that
// reads the shutdown flag without holding its lock.
TEST(BoostThreadPoolTest, AddIsRefusedOnceJoinHasBegunOnABusyPool) {
  BoostThreadPool pool(1, "Closing");
  const Held first = held();
  pool.addPendingThread(first.thread);
  std::thread joiner([&pool] { pool.join(); });

  // Adds made before join() set its flag are accepted and will still run.
  std::vector<Held> accepted;
  Held refused{nullptr, nullptr, nullptr};
  ASSERT_TRUE(eventually([&] {
    const Held candidate = quick();
    try {
      pool.addPendingThread(candidate.thread);
      accepted.push_back(candidate);
      return false;
    } catch (const kel::IllegalArgumentException& e) {
      EXPECT_EQ(e.getMsg(), std::string("Thread pool Closing") + kShuttingDown);
      refused = candidate;
      return true;
    }
  }));
  EXPECT_EQ(refused.record->destructions, 1);
  EXPECT_EQ(refused.record->runs, 0);

  first.release->open();
  joiner.join();
  expectRanOnceAndDestroyedOnce(first);
  for (const Held& thread : accepted) {
    expectRanOnceAndDestroyedOnce(thread);
  }
  expectPool(pool, 0, 0, 1 + accepted.size());
}

// --- objects a pool already holds, and owned pointers ----------------------------------------

constexpr const char* kHeld = " was given a thread that a pool already holds!";

enum class Holder { ThisPool, AnotherPool };
enum class HeldAs { Pending, Running, Finished };

struct HeldCase {
  const char* name;
  Holder holder;
  HeldAs heldAs;
  bool refuserShutDown;  // the refusing pool is shutting down: the held check comes first
};

void PrintTo(const HeldCase& p_case, std::ostream* p_out) { *p_out << p_case.name; }

constexpr HeldCase kHeldCases[] = {
    {"pending in this pool", Holder::ThisPool, HeldAs::Pending, false},
    {"running in this pool", Holder::ThisPool, HeldAs::Running, false},
    {"finished in this pool, not yet deleted", Holder::ThisPool, HeldAs::Finished, false},
    {"pending in another pool", Holder::AnotherPool, HeldAs::Pending, false},
    {"running in another pool", Holder::AnotherPool, HeldAs::Running, false},
    {"finished in another pool, not yet deleted", Holder::AnotherPool, HeldAs::Finished, false},
    {"held is checked before shutdown", Holder::AnotherPool, HeldAs::Running, true},
};

// Handed over a second time, an object that a pool holds would be run or deleted twice: it is
// refused, and the pool that holds it goes on as if nothing happened.
class BoostThreadPoolHeldTest : public testing::TestWithParam<HeldCase> {};

TEST_P(BoostThreadPoolHeldTest, ObjectThatAPoolHoldsIsRefusedAndLeftWithThatPool) {
  const HeldCase& c = GetParam();
  BoostThreadPool holder(1, "Holder");
  BoostThreadPool other(1, "Other");
  BoostThreadPool& refuser = c.holder == Holder::ThisPool ? holder : other;
  const Held blocker = held();  // takes the holder's one slot, for a pending object
  const Held object = c.heldAs == HeldAs::Finished ? quick() : held();
  if (c.heldAs == HeldAs::Pending) {
    holder.addPendingThread(blocker.thread);
  }
  holder.addPendingThread(object.thread);
  if (c.heldAs == HeldAs::Running) {
    ASSERT_TRUE(object.record->started.waitFor(kGateTimeout));
  } else if (c.heldAs == HeldAs::Finished) {
    // Its exit has run; no pool call has joined and deleted it since.
    ASSERT_TRUE(waitForFinishedTotal(holder, 1));
  }
  if (c.refuserShutDown) {
    refuser.join();
  }
  const size_t pending = holder.getPendingThreads();
  const size_t running = holder.getRunningThreads();
  const uint64_t finishedTotal = holder.getFinishedThreadsTotal();

  EXPECT_KEL_THROW(refuser.addPendingThread(object.thread), kel::IllegalArgumentException,
                   "Thread pool " + refuser.getIdentifier() + kHeld);

  // Left alone: not stopped, not joined, not deleted, and where it was.
  EXPECT_EQ(object.record->destructions, 0);
  EXPECT_FALSE(object.thread->getStopFlag());
  expectPool(holder, pending, running, finishedTotal);
  if (c.holder == Holder::AnotherPool) {
    expectPool(other, 0, 0, 0);
  }
  // The holder runs it and deletes it, once.
  blocker.release->open();
  if (object.release) {
    object.release->open();
  }
  holder.join();
  expectRanOnceAndDestroyedOnce(object);
  EXPECT_FALSE(object.record->sawStopFlag);
  if (c.heldAs == HeldAs::Pending) {
    expectRanOnceAndDestroyedOnce(blocker);
  } else {
    delete blocker.thread;
  }
}

INSTANTIATE_TEST_SUITE_P(BoostThreadPoolTest, BoostThreadPoolHeldTest,
                         testing::ValuesIn(kHeldCases), kel::test::CaseName());

// Two pools that are handed the same object at the same moment: exactly one accepts it, and
// the other refuses it without touching it. Each object runs once and is deleted once.
TEST(BoostThreadPoolTest, TwoPoolsRacingForOneObjectAcceptItOnce) {
  constexpr size_t kRounds = 100;
  BoostThreadPool pools[] = {{2, "First"}, {2, "Second"}};
  std::vector<Held> objects;
  for (size_t round = 0; round < kRounds; ++round) {
    objects.push_back(held());
  }
  // accepted[side][round]: whether that side's pool took the object of that round.
  std::vector<bool> accepted[2] = {std::vector<bool>(kRounds), std::vector<bool>(kRounds)};
  std::vector<std::string> wrongRefusals[2];
  std::atomic<size_t> arrived{0};
  const auto adder = [&](const size_t p_side) {
    for (size_t round = 0; round < kRounds; ++round) {
      // Both sides start each round together.
      ++arrived;
      while (arrived < 2 * (round + 1)) {
        std::this_thread::yield();
      }
      try {
        pools[p_side].addPendingThread(objects[round].thread);
        accepted[p_side][round] = true;
      } catch (const kel::IllegalArgumentException& e) {
        if (e.getMsg() != "Thread pool " + pools[p_side].getIdentifier() + kHeld) {
          wrongRefusals[p_side].push_back(e.getMsg());
        }
      }
    }
  };
  std::thread first(adder, 0);
  std::thread second(adder, 1);
  first.join();
  second.join();

  size_t acceptedByFirst = 0;
  for (size_t round = 0; round < kRounds; ++round) {
    EXPECT_NE(accepted[0][round], accepted[1][round]) << "round " << round;
    acceptedByFirst += accepted[0][round] ? 1 : 0;
  }
  EXPECT_TRUE(wrongRefusals[0].empty()) << wrongRefusals[0].front();
  EXPECT_TRUE(wrongRefusals[1].empty()) << wrongRefusals[1].front();
  for (const Held& object : objects) {
    object.release->open();
  }
  for (BoostThreadPool& pool : pools) {
    pool.join();
  }
  for (const Held& object : objects) {
    expectRanOnceAndDestroyedOnce(object);
  }
  EXPECT_EQ(pools[0].getFinishedThreadsTotal(), acceptedByFirst);
  EXPECT_EQ(pools[1].getFinishedThreadsTotal(), kRounds - acceptedByFirst);
}

// A std::unique_ptr is released into the pool, with the checks, the id and the disposal of a
// raw pointer; the raw overload still takes nullptr and a new object.
TEST(BoostThreadPoolTest, OwnedPointerIsHandedOverAsARawOneIs) {
  BoostThreadPool pool(1, "Owned");
  auto ownedRecord = std::make_shared<ThreadRecord>();
  auto owned = std::make_unique<TestThread>(ownedRecord);
  const uint64_t ownedId = owned->getThreadId();
  EXPECT_EQ(pool.addPendingThread(std::move(owned)), ownedId);
  EXPECT_EQ(owned, nullptr);
  auto baseRecord = std::make_shared<ThreadRecord>();
  std::unique_ptr<kel::thread::BoostThread> base = std::make_unique<TestThread>(baseRecord);
  EXPECT_EQ(pool.addPendingThread(std::move(base)), baseRecord->threadId);
  auto rawRecord = std::make_shared<ThreadRecord>();
  EXPECT_EQ(pool.addPendingThread(new TestThread(rawRecord)), rawRecord->threadId);

  const std::string null = "Thread pool Owned was given a null thread!";
  EXPECT_KEL_THROW(pool.addPendingThread(nullptr), kel::IllegalArgumentException, null);
  EXPECT_KEL_THROW(pool.addPendingThread(std::unique_ptr<TestThread>()),
                   kel::IllegalArgumentException, null);
  // A refused object is disposed of: stopped, joined and deleted.
  const auto release = std::make_shared<Gate>();
  auto startedRecord = std::make_shared<ThreadRecord>();
  auto started = std::make_unique<TestThread>(startedRecord, TestThread::Options{release, true});
  started->start();
  ASSERT_TRUE(startedRecord->started.waitFor(kGateTimeout));
  EXPECT_KEL_THROW(pool.addPendingThread(std::move(started)), kel::IllegalArgumentException,
                   std::string("Thread pool Owned") + kStarted);
  EXPECT_EQ(startedRecord->destructions, 1);
  EXPECT_TRUE(startedRecord->sawStopFlag);
  EXPECT_EQ(startedRecord->finishesAtDestruction, 1);

  pool.join();
  for (const auto& record : {ownedRecord, baseRecord, rawRecord}) {
    EXPECT_EQ(record->runs, 1);
    EXPECT_EQ(record->destructions, 1);
  }
  auto lateRecord = std::make_shared<ThreadRecord>();
  EXPECT_KEL_THROW(pool.addPendingThread(std::make_unique<TestThread>(lateRecord)),
                   kel::IllegalArgumentException, std::string("Thread pool Owned") + kShuttingDown);
  EXPECT_EQ(lateRecord->runs, 0);
  EXPECT_EQ(lateRecord->destructions, 1);
}

// --- admission ------------------------------------------------------------------------------

TEST(BoostThreadPoolTest, WithoutLimitEveryAddStartsItsThreadInsideTheCall) {
  BoostThreadPool pool(0, "Unlimited");
  std::vector<Held> threads;
  for (int i = 0; i < 5; ++i) {
    threads.push_back(held());
    pool.addPendingThread(threads.back().thread);
    // Held threads cannot free a slot, so only the add itself can have started it.
    EXPECT_EQ(pool.getPendingThreads(), 0u);
    EXPECT_EQ(pool.getRunningThreads(), threads.size());
  }
  for (const Held& thread : threads) {
    EXPECT_TRUE(thread.record->started.waitFor(kGateTimeout));
    thread.release->open();
  }
  pool.join();
  for (const Held& thread : threads) {
    expectRanOnceAndDestroyedOnce(thread);
  }
}

TEST(BoostThreadPoolTest, FinishingThreadStartsThePendingOneFromItsExit) {
  constexpr size_t kLimit = 3;
  BoostThreadPool pool(kLimit, "Exit");
  std::vector<Held> threads;
  for (size_t i = 0; i <= kLimit; ++i) {
    threads.push_back(held());
    pool.addPendingThread(threads.back().thread);
  }
  expectPool(pool, 1, kLimit, 0);
  const Held& last = threads.back();
  EXPECT_EQ(last.record->runs, 0);

  // From here the test makes no pool call until the pending thread has begun: only the exit
  // of the released thread can start it.
  threads[1].release->open();
  ASSERT_TRUE(last.record->started.waitFor(kGateTimeout));

  expectPool(pool, 0, kLimit, 1);
  // Finished but not yet joined: the next pool operation joins and deletes it.
  EXPECT_EQ(threads[1].record->destructions, 0);
  for (const Held& thread : threads) {
    thread.release->open();
  }
  pool.join();
  for (const Held& thread : threads) {
    expectRanOnceAndDestroyedOnce(thread);
  }
}

TEST(BoostThreadPoolTest, PendingThreadsStartInTheOrderTheyWereAdded) {
  BoostThreadPool pool(1, "Fifo");
  std::vector<Held> threads;
  for (int i = 0; i < 5; ++i) {
    threads.push_back(held());
    pool.addPendingThread(threads.back().thread);
  }
  for (size_t i = 0; i < threads.size(); ++i) {
    SCOPED_TRACE("position " + std::to_string(i));
    ASSERT_TRUE(threads[i].record->started.waitFor(kGateTimeout));
    for (size_t later = i + 1; later < threads.size(); ++later) {
      EXPECT_EQ(threads[later].record->runs, 0);
    }
    EXPECT_EQ(pool.getPendingThreads(), threads.size() - 1 - i);
    threads[i].release->open();
  }
  pool.join();
  for (size_t i = 1; i < threads.size(); ++i) {
    EXPECT_LT(threads[i - 1].record->startOrder, threads[i].record->startOrder);
  }
}

TEST(BoostThreadPoolTest, FinishedThreadsAreDeletedInTheOrderTheirExitsRan) {
  BoostThreadPool pool(0, "Order");
  std::vector<Held> threads{held(), held(), held()};
  for (const Held& thread : threads) {
    pool.addPendingThread(thread.thread);
  }
  // Exits in the order third, first, second: not the order of starting.
  const size_t exitOrder[] = {2, 0, 1};
  uint64_t exited = 0;
  for (const size_t index : exitOrder) {
    threads[index].release->open();
    ASSERT_TRUE(waitForFinishedTotal(pool, ++exited));
  }
  pool.join();
  for (const Held& thread : threads) {
    expectRanOnceAndDestroyedOnce(thread);
  }
  EXPECT_LT(threads[2].record->destructionOrder, threads[0].record->destructionOrder);
  EXPECT_LT(threads[0].record->destructionOrder, threads[1].record->destructionOrder);
}

// Reads the pool from inside its own body.
class ProbeThread : public kel::thread::BoostThread {
 public:
  explicit ProbeThread(const BoostThreadPool& p_pool) : m_pool(p_pool) {}

  std::thread::id bodyThread;
  size_t runningSeenByBody = 0;
  uint64_t finishedSeenByBody = 0;
  Gate bodyDone;

 protected:
  void run() override {
    bodyThread = std::this_thread::get_id();
    runningSeenByBody = m_pool.getRunningThreads();
    finishedSeenByBody = m_pool.getFinishedThreadsTotal();
    bodyDone.open();
  }

 private:
  const BoostThreadPool& m_pool;
};

TEST(BoostThreadPoolTest, BodyRunsOnItsOwnThreadAndCountsAsRunningUntilItsExit) {
  BoostThreadPool pool(0, "Callbacks");
  // A finished thread is deleted by the next pool operation that joins; the held keeper
  // makes sure none runs before the test has read the probe.
  auto* probe = new ProbeThread(pool);
  const Held keeper = held();
  pool.addPendingThread(keeper.thread);
  pool.addPendingThread(probe);
  ASSERT_TRUE(probe->bodyDone.waitFor(kGateTimeout));
  // Its exit has run once the total counts it; the running set no longer holds it then.
  ASSERT_TRUE(waitForFinishedTotal(pool, 1));
  EXPECT_EQ(pool.getRunningThreads(), 1u);
  EXPECT_NE(probe->bodyThread, std::this_thread::get_id());
  EXPECT_EQ(probe->runningSeenByBody, 2u);
  EXPECT_EQ(probe->finishedSeenByBody, 0u);
  keeper.release->open();
  pool.join();
  expectRanOnceAndDestroyedOnce(keeper);
}

// --- join() ---------------------------------------------------------------------------------

TEST(BoostThreadPoolTest, JoinOnAnEmptyPoolReturnsAtOnce) {
  BoostThreadPool pool(2, "Empty");
  EXPECT_EQ(pausesOf([&] { pool.join(); }).size(), 0u);
  EXPECT_EQ(pausesOf([&] { pool.join(); }).size(), 0u);
  expectPool(pool, 0, 0, 0);
}

TEST(BoostThreadPoolTest, JoinOnFinishedThreadsOnlyDeletesThemWithoutPausing) {
  BoostThreadPool pool(0, "Finished");
  std::vector<Held> threads{quick(), quick(), quick()};
  for (const Held& thread : threads) {
    pool.addPendingThread(thread.thread);
  }
  ASSERT_TRUE(waitForFinishedTotal(pool, threads.size()));
  EXPECT_EQ(pausesOf([&] { pool.join(); }).size(), 0u);
  for (const Held& thread : threads) {
    expectRanOnceAndDestroyedOnce(thread);
  }
  expectPool(pool, 0, 0, threads.size());
}

TEST(BoostThreadPoolTest, JoinWaitsForABusyPoolThenLeavesItDrained) {
  BoostThreadPool pool(2, "Busy");
  std::vector<Held> threads{held(), held(), held()};
  for (const Held& thread : threads) {
    pool.addPendingThread(thread.thread);
  }
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    pool.join();
    joined = true;
  });
  // Two passes of join() while every thread is held.
  std::this_thread::sleep_for(2 * kPoolPause + kPoolPause / 2);
  EXPECT_FALSE(joined);
  for (const Held& thread : threads) {
    thread.release->open();
  }
  joiner.join();
  EXPECT_TRUE(joined);
  for (const Held& thread : threads) {
    expectRanOnceAndDestroyedOnce(thread);
    // join() sets no stop flag.
    EXPECT_FALSE(thread.record->sawStopFlag);
  }
  expectPool(pool, 0, 0, threads.size());
  EXPECT_EQ(pausesOf([&] { pool.join(); }).size(), 0u);
}

// join() called on a thread of the pool, and join(id) called by the job or thread object that
// id names, could only wait forever: each is refused before anything else, with its message,
// and the pool is left as it was (not shutting down: adds go on working, and a join() from
// outside drains it). join(id) of other work, from a job or a thread object, waits for it.
enum class Caller { Job, ThreadObject };
enum class JoinCall { All, OwnId, OtherId };

struct JoinFromWithinCase {
  const char* name;
  Caller caller;
  JoinCall call;
};

void PrintTo(const JoinFromWithinCase& p_case, std::ostream* p_out) { *p_out << p_case.name; }

constexpr JoinFromWithinCase kJoinFromWithinCases[] = {
    {"join() from a job", Caller::Job, JoinCall::All},
    {"join() from a thread object", Caller::ThreadObject, JoinCall::All},
    {"join(id) from the job with that id", Caller::Job, JoinCall::OwnId},
    {"join(id) from the thread object with that id", Caller::ThreadObject, JoinCall::OwnId},
    {"join(id) of another job from a job", Caller::Job, JoinCall::OtherId},
    {"join(id) of another job from a thread object", Caller::ThreadObject, JoinCall::OtherId},
};

// What the caller met: empty when the join returned, else the kind and the message.
struct JoinFromWithin {
  std::string failure;
  bool otherFinishedAtReturn = false;
  Gate calling;
  Gate done;
  Gate release;
};

void joinFromWithin(BoostThreadPool& p_pool, JoinCall p_call, uint64_t p_ownId,
                    const std::shared_ptr<ThreadRecord>& p_other, JoinFromWithin& p_seen) {
  p_seen.calling.open();
  try {
    switch (p_call) {
      case JoinCall::All:
        p_pool.join();
        break;
      case JoinCall::OwnId:
        p_pool.join(p_ownId);
        break;
      case JoinCall::OtherId:
        p_pool.join(p_other->threadId);
        p_seen.otherFinishedAtReturn = p_other->finishes == 1;
        break;
    }
  } catch (const kel::Exception& e) {
    p_seen.failure = std::string(e.what()) + ": " + e.getMsg();
  }
  p_seen.done.open();
  EXPECT_TRUE(p_seen.release.waitFor(kGateTimeout));
}

class JoiningThread : public kel::thread::BoostThread {
 public:
  JoiningThread(BoostThreadPool& p_pool, JoinCall p_call, std::shared_ptr<ThreadRecord> p_other,
                JoinFromWithin& p_seen)
      : m_pool(p_pool), m_call(p_call), m_other(std::move(p_other)), m_seen(p_seen) {}

 protected:
  void run() override { joinFromWithin(m_pool, m_call, getThreadId(), m_other, m_seen); }

 private:
  BoostThreadPool& m_pool;
  const JoinCall m_call;
  const std::shared_ptr<ThreadRecord> m_other;
  JoinFromWithin& m_seen;
};

class BoostThreadPoolJoinFromWithinTest : public testing::TestWithParam<JoinFromWithinCase> {};

TEST_P(BoostThreadPoolJoinFromWithinTest, JoinThatCouldOnlyWaitForeverIsRefused) {
  const JoinFromWithinCase& c = GetParam();
  BoostThreadPool pool(0, "Within");
  // Another job, held until the caller has begun its join.
  auto otherRecord = std::make_shared<ThreadRecord>();
  auto otherRelease = std::make_shared<Gate>();
  kel::test::TestThreadOptions otherOptions;
  otherOptions.release = otherRelease;
  auto other = pool.addPendingTask(kel::test::TestJob(otherRecord, otherOptions));
  otherRecord->threadId = other.id;

  JoinFromWithin seen;
  uint64_t callerId = 0;
  if (c.caller == Caller::Job) {
    auto task =
        pool.addPendingTask([&pool, &c, otherRecord, &seen](const kel::thread::ThreadView& p_view) {
          joinFromWithin(pool, c.call, p_view.getThreadId(), otherRecord, seen);
        });
    callerId = task.id;
  } else {
    auto* const thread = new JoiningThread(pool, c.call, otherRecord, seen);
    callerId = thread->getThreadId();
    pool.addPendingThread(thread);
  }
  ASSERT_TRUE(seen.calling.waitFor(kGateTimeout));
  if (c.call == JoinCall::OtherId) {
    otherRelease->open();
  }
  ASSERT_TRUE(seen.done.waitFor(kGateTimeout));
  switch (c.call) {
    case JoinCall::All:
      EXPECT_EQ(seen.failure,
                "kel::IllegalStateException: Thread pool Within cannot be joined by a thread that "
                "it runs: Resource deadlock avoided!");
      break;
    case JoinCall::OwnId:
      EXPECT_EQ(seen.failure, "kel::IllegalStateException: Thread pool Within cannot join thread " +
                                  std::to_string(callerId) +
                                  " on that thread itself: Resource deadlock avoided!");
      break;
    case JoinCall::OtherId:
      EXPECT_EQ(seen.failure, "");
      EXPECT_TRUE(seen.otherFinishedAtReturn);
      break;
  }
  // The pool goes on as before: the caller runs, the other job too unless it was waited for.
  const size_t running = c.call == JoinCall::OtherId ? 1 : 2;
  ASSERT_TRUE(waitForFinishedTotal(pool, 2 - running));
  expectPool(pool, 0, running, 2 - running);
  auto added = pool.addPendingTask([] { return 5; });
  EXPECT_EQ(added.poolFailure, nullptr);
  EXPECT_EQ(added.result.get(), 5);
  const Held object = quick();
  pool.addPendingThread(object.thread);
  otherRelease->open();
  seen.release.open();
  pool.join();
  expectPool(pool, 0, 0, 4);
  expectRanOnceAndDestroyedOnce(object);
  EXPECT_EQ(other.result.get(), false);
}

INSTANTIATE_TEST_SUITE_P(Callers, BoostThreadPoolJoinFromWithinTest,
                         testing::ValuesIn(kJoinFromWithinCases), kel::test::CaseName());

struct PauseLengthCase {
  const char* name;
  bool byId;
  milliseconds pause;
};

void PrintTo(const PauseLengthCase& p_case, std::ostream* p_out) { *p_out << p_case.name; }

constexpr PauseLengthCase kPauseLengthCases[] = {
    {"join()", false, kPoolPause},
    {"join(id)", true, kThreadPause},
};

// Each round of waiting pauses for the wait's own period. The thread waited for is let go
// during the first pause, so that the wait ends after one or two of them.
class BoostThreadPoolPauseTest : public testing::TestWithParam<PauseLengthCase> {};

TEST_P(BoostThreadPoolPauseTest, JoinPausesAHundredMillisecondsAndJoinByIdFifty) {
  const PauseLengthCase& c = GetParam();
  BoostThreadPool pool(0, "Pauses");
  const Held running = held();
  pool.addPendingThread(running.thread);
  ASSERT_TRUE(running.record->started.waitFor(kGateTimeout));
  PauseProbe probe;
  probe.onPause = [&running](size_t p_pause) {
    if (p_pause == 1) {
      running.release->open();
    }
  };
  {
    const ScopedPauseProbe scope(probe);
    c.byId ? pool.join(running.id()) : pool.join();
  }
  ASSERT_GE(probe.pauses.size(), 1u);
  const boost::posix_time::time_duration pause = boost::posix_time::milliseconds(c.pause.count());
  for (size_t index = 0; index < probe.pauses.size(); ++index) {
    SCOPED_TRACE("pause " + std::to_string(index + 1));
    // The length is seen just after the wait took its deadline: a little short of the
    // period, never longer; half a period of slop below.
    EXPECT_LE(probe.pauses[index], pause);
    EXPECT_GT(probe.pauses[index], pause / 2);
  }
  expectRanOnceAndDestroyedOnce(running);
}

INSTANTIATE_TEST_SUITE_P(BoostThreadPoolTest, BoostThreadPoolPauseTest,
                         testing::ValuesIn(kPauseLengthCases), kel::test::CaseName());

// A pause that fails inside a wait leaves the pool unlocked: its mutex was released for the
// pause and is not released a second time while the exception leaves.
class BoostThreadPoolFailedPauseTest : public testing::TestWithParam<PauseLengthCase> {};

TEST_P(BoostThreadPoolFailedPauseTest, FailedPauseInAWaitLeavesThePoolUnlockedAndWorking) {
  const PauseLengthCase& c = GetParam();
  BoostThreadPool pool(0, "FailedPause");
  const Held running = held();
  pool.addPendingThread(running.thread);
  const auto wait = [&] { c.byId ? pool.join(running.id()) : pool.join(); };
  PauseProbe probe;
  probe.failWith = EINVAL;
  std::string outcome = "returned";
  {
    const ScopedPauseProbe scope(probe);
    try {
      wait();
    } catch (const kel::Exception& e) {
      outcome = std::string(e.what()) + ": " + e.getMsg();
    }
  }
  EXPECT_EQ(outcome.rfind("kel::IOException: Sleeping of thread: ", 0), 0u) << outcome;
  EXPECT_EQ(probe.pauses.size(), 1u);
  // The running thread's exit takes the mutex, and so do the getters.
  running.release->open();
  ASSERT_TRUE(waitForFinishedTotal(pool, 1));
  expectPool(pool, 0, 0, 1);
  wait();
  expectRanOnceAndDestroyedOnce(running);
}

INSTANTIATE_TEST_SUITE_P(BoostThreadPoolTest, BoostThreadPoolFailedPauseTest,
                         testing::ValuesIn(kPauseLengthCases), kel::test::CaseName());

// A thread of the pool that somebody else joined cannot be joined again: every join of the
// pool fails on it and leaves it first in the finished queue; the destructor deletes it.
TEST(BoostThreadPoolTest, FinishedThreadJoinedBySomebodyElseFailsEveryJoinAndStaysFirst) {
  auto pool = std::make_unique<BoostThreadPool>(0, "Stolen");
  const Held stolen = quick();
  pool->addPendingThread(stolen.thread);
  ASSERT_TRUE(waitForFinishedTotal(*pool, 1));
  ASSERT_EQ(pool->getRunningThreads(), 0u);  // its exit is over
  stolen.thread->join();
  const char* const joined = "The thread has already been joined!";
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_KEL_THROW(pool->join(stolen.id()), kel::IllegalStateException, joined);
    EXPECT_KEL_THROW(pool->join(UINT64_MAX), kel::IllegalStateException, joined);
    EXPECT_KEL_THROW(pool->join(), kel::IllegalStateException, joined);
    EXPECT_EQ(stolen.record->destructions, 0);
  }
  pool.reset();
  EXPECT_EQ(stolen.record->destructions, 1);
  expectRanOnceAndDestroyedOnce(stolen);
}

enum class Deleter { Destructor, Join, JoinById, NextAdd, RaisedLimit, NextExit };

struct DeleterCase {
  const char* name;
  Deleter deleter;
};

void PrintTo(const DeleterCase& p_case, std::ostream* p_out) { *p_out << p_case.name; }

constexpr DeleterCase kDeleterCases[] = {
    {"the destructor", Deleter::Destructor},  {"join()", Deleter::Join},
    {"join(id)", Deleter::JoinById},          {"the next add", Deleter::NextAdd},
    {"a raised limit", Deleter::RaisedLimit}, {"the next exit", Deleter::NextExit},
};

// Whichever operation deletes a finished thread joins it first: the derived destructor
// already sees it joined.
class BoostThreadPoolDeleterTest : public testing::TestWithParam<DeleterCase> {};

TEST_P(BoostThreadPoolDeleterTest, FinishedThreadIsJoinedBeforeItIsDeleted) {
  const DeleterCase& c = GetParam();
  auto pool = std::make_unique<BoostThreadPool>(0, "JoinedFirst");
  const Held exits = held();  // finishes after the other, for the next exit
  if (c.deleter == Deleter::NextExit) {
    pool->addPendingThread(exits.thread);
  }
  const Held finished = quick();
  pool->addPendingThread(finished.thread);
  ASSERT_TRUE(waitForFinishedTotal(*pool, 1));
  ASSERT_EQ(finished.record->destructions, 0);

  const Held added = quick();
  switch (c.deleter) {
    case Deleter::Destructor:
      pool.reset();
      break;
    case Deleter::Join:
      pool->join();
      break;
    case Deleter::JoinById:
      pool->join(finished.id());
      break;
    case Deleter::NextAdd:
      pool->addPendingThread(added.thread);
      break;
    case Deleter::RaisedLimit:
      pool->setMaximumRunningThreads(5);
      break;
    case Deleter::NextExit:
      exits.release->open();
      ASSERT_TRUE(eventually([&] { return finished.record->destructions == 1; }));
      break;
  }
  // Deleted by that operation, and joined before it was.
  EXPECT_EQ(finished.record->destructions, 1);
  EXPECT_TRUE(finished.record->joinedAtDestruction);
  expectRanOnceAndDestroyedOnce(finished);
  pool.reset();
  if (c.deleter != Deleter::NextAdd) {
    delete added.thread;
  }
  if (c.deleter != Deleter::NextExit) {
    delete exits.thread;
  }
}

INSTANTIATE_TEST_SUITE_P(BoostThreadPoolTest, BoostThreadPoolDeleterTest,
                         testing::ValuesIn(kDeleterCases), kel::test::CaseName());

// The same stolen thread met by the exits of other workers, which have nobody to tell: each
// exit goes on (it moves its own thread and starts the pending one), the stolen thread stays
// first in the finished queue, and the next join(id) and join() report the failed join.
TEST(BoostThreadPoolTest, FailedJoinInAnExitLeavesTheThreadFirstAndTheNextJoinReportsIt) {
  auto pool = std::make_unique<BoostThreadPool>(2, "ExitJoin");
  const Held first = held();
  const Held stolen = held();
  const Held keeper = held();  // takes the slot that the stolen thread frees
  const Held pending = quick();
  for (const Held* thread : {&first, &stolen, &keeper, &pending}) {
    pool->addPendingThread(thread->thread);
  }
  expectPool(*pool, 2, 2, 0);
  stolen.release->open();
  ASSERT_TRUE(keeper.record->started.waitFor(kGateTimeout));
  ASSERT_TRUE(waitForFinishedTotal(*pool, 1));
  expectPool(*pool, 1, 2, 1);
  // The stolen thread's exit is over and nothing has joined it since: somebody else does.
  stolen.thread->join();

  // The first thread's exit fails to join the stolen one and starts the pending thread, whose
  // own exit fails the same way.
  first.release->open();
  ASSERT_TRUE(pending.record->finished.waitFor(kGateTimeout));
  ASSERT_TRUE(waitForFinishedTotal(*pool, 3));
  expectPool(*pool, 0, 1, 3);
  EXPECT_EQ(first.record->destructions, 0);
  EXPECT_EQ(pending.record->destructions, 0);
  EXPECT_EQ(stolen.record->destructions, 0);

  const char* const joined = "The thread has already been joined!";
  // join(id) joins and deletes its own thread, then fails on the stolen one in front.
  EXPECT_KEL_THROW(pool->join(first.id()), kel::IllegalStateException, joined);
  expectRanOnceAndDestroyedOnce(first);
  EXPECT_KEL_THROW(pool->join(pending.id()), kel::IllegalStateException, joined);
  expectRanOnceAndDestroyedOnce(pending);
  EXPECT_EQ(stolen.record->destructions, 0);
  keeper.release->open();
  ASSERT_TRUE(waitForFinishedTotal(*pool, 4));
  EXPECT_KEL_THROW(pool->join(), kel::IllegalStateException, joined);
  expectPool(*pool, 0, 0, 4);
  EXPECT_EQ(keeper.record->destructions, 0);
  pool.reset();
  for (const Held* thread : {&first, &stolen, &keeper, &pending}) {
    expectRanOnceAndDestroyedOnce(*thread);
  }
}

// --- setStopFlags() and the destructor ------------------------------------------------------

TEST(BoostThreadPoolTest, SetStopFlagsDeletesPendingUnrunAndStopsRunning) {
  BoostThreadPool pool(2, "Stop");
  const Held stops = held(true);
  const Held ignoresStop = held(false);
  const Held pending1 = held();
  const Held pending2 = held();
  for (const Held* thread : {&stops, &ignoresStop, &pending1, &pending2}) {
    pool.addPendingThread(thread->thread);
  }
  pool.setStopFlags();
  expectDestroyedUnrun(pending1);
  expectDestroyedUnrun(pending2);
  EXPECT_EQ(pool.getPendingThreads(), 0u);
  EXPECT_TRUE(eventually([&] { return stops.record->sawStopFlag.load(); }));
  // The one that goes on running got its flag as well; a second call sets it again.
  EXPECT_TRUE(ignoresStop.thread->getStopFlag());
  pool.setStopFlags();
  EXPECT_TRUE(ignoresStop.thread->getStopFlag());
  ASSERT_TRUE(waitForFinishedTotal(pool, 1));
  EXPECT_EQ(pool.getRunningThreads(), 1u);
  EXPECT_KEL_THROW(pool.addPendingThread(quick().thread), kel::IllegalArgumentException,
                   std::string("Thread pool Stop") + kShuttingDown);

  ignoresStop.release->open();
  pool.join();
  expectRanOnceAndDestroyedOnce(stops);
  expectRanOnceAndDestroyedOnce(ignoresStop);
  // Threads deleted while pending are not counted.
  expectPool(pool, 0, 0, 2);
}

struct DestructorCase {
  const char* name;
  int finished;
  int running;
  int pending;
};

void PrintTo(const DestructorCase& p_case, std::ostream* p_out) { *p_out << p_case.name; }

constexpr DestructorCase kDestructorCases[] = {
    {"empty", 0, 0, 0},
    {"finished only", 3, 0, 0},
    {"busy", 0, 2, 2},
    {"finished, running and pending", 2, 2, 2},
};

class BoostThreadPoolDestructorTest : public testing::TestWithParam<DestructorCase> {};

TEST_P(BoostThreadPoolDestructorTest, DestructorCancelsPendingStopsRunningAndDeletesEverything) {
  const DestructorCase& destructorCase = GetParam();
  std::vector<Held> finished, running, pending;
  {
    BoostThreadPool pool(static_cast<size_t>(destructorCase.running), "Destroyed");
    // Without a limit the finished threads run at once; then the limit holds the rest.
    pool.setMaximumRunningThreads(0);
    for (int i = 0; i < destructorCase.finished; ++i) {
      finished.push_back(quick());
      pool.addPendingThread(finished.back().thread);
    }
    ASSERT_TRUE(waitForFinishedTotal(pool, finished.size()));
    pool.setMaximumRunningThreads(static_cast<size_t>(destructorCase.running));
    for (int i = 0; i < destructorCase.running; ++i) {
      running.push_back(held(true));
      pool.addPendingThread(running.back().thread);
    }
    for (int i = 0; i < destructorCase.pending; ++i) {
      pending.push_back(held(true));
      pool.addPendingThread(pending.back().thread);
    }
    for (const Held& thread : running) {
      ASSERT_TRUE(thread.record->started.waitFor(kGateTimeout));
    }
    ASSERT_EQ(pool.getPendingThreads(), pending.size());
  }
  for (const Held& thread : finished) {
    expectRanOnceAndDestroyedOnce(thread);
  }
  for (const Held& thread : running) {
    expectRanOnceAndDestroyedOnce(thread);
    EXPECT_TRUE(thread.record->sawStopFlag);
  }
  for (const Held& thread : pending) {
    expectDestroyedUnrun(thread);
  }
}

INSTANTIATE_TEST_SUITE_P(BoostThreadPoolTest, BoostThreadPoolDestructorTest,
                         testing::ValuesIn(kDestructorCases), kel::test::CaseName());

TEST(BoostThreadPoolTest, DestructorAfterJoinReturnsAtOnce) {
  auto pool = std::make_unique<BoostThreadPool>(1, "Joined");
  const Held thread = quick();
  pool->addPendingThread(thread.thread);
  pool->join();
  EXPECT_EQ(pausesOf([&] { pool.reset(); }).size(), 0u);
  expectRanOnceAndDestroyedOnce(thread);
}

// When even its pauses fail, the destructor still waits for the running threads, whose exits
// reach the pool, and deletes everything; it waits in another way meanwhile, never spinning.
TEST(BoostThreadPoolTest, DestructorWhosePausesFailStillWaitsWithoutSpinning) {
  auto pool = std::make_unique<BoostThreadPool>(1, "FailingDestructor");
  // reset() clears the pointer before the destructor runs; the probe reads the pool by this.
  const BoostThreadPool* const destroyed = pool.get();
  const Held running = held(false);  // ignores the destructor's stop request
  const Held pending = held();
  pool->addPendingThread(running.thread);
  pool->addPendingThread(pending.thread);
  ASSERT_TRUE(running.record->started.waitFor(kGateTimeout));
  // The pauses: join()'s, which fails and ends it; then the destructor's own, one per round
  // of waiting. During the third the running thread is let go, and the pause goes on only
  // once its exit is through, so that the next round finds the running set empty.
  constexpr size_t kReleasingPause = 3;
  std::vector<std::chrono::steady_clock::time_point> pausedAt;
  PauseProbe probe;
  probe.failWith = EINVAL;
  probe.onPause = [&](size_t p_pause) {
    pausedAt.push_back(std::chrono::steady_clock::now());
    if (p_pause == kReleasingPause) {
      running.release->open();
      // Polls by sleeping: a timed wait here would come back to this probe.
      EXPECT_TRUE(waitForFinishedTotal(*destroyed, 1));
    }
  };
  {
    const ScopedPauseProbe scope(probe);
    pool.reset();
  }
  expectRanOnceAndDestroyedOnce(running);
  expectDestroyedUnrun(pending);
  // Exactly the three pauses; a loop that spun would have tried many thousands.
  ASSERT_EQ(probe.pauses.size(), kReleasingPause);
  // Between two failed pauses the destructor waited a whole round (half of it as slop); only
  // an upper bound is left out, since a loaded machine may stretch the wait.
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(pausedAt[2] - pausedAt[1]).count(),
            (kPoolPause / 2).count());
}

// --- by id ----------------------------------------------------------------------------------

TEST(BoostThreadPoolTest, SetStopFlagOnAPendingThreadDeletesItUnrun) {
  BoostThreadPool pool(1, "Cancel");
  const Held running = held();
  const Held cancelled = held();
  const Held next = held();
  for (const Held* thread : {&running, &cancelled, &next}) {
    pool.addPendingThread(thread->thread);
  }
  pool.setStopFlag(cancelled.id());
  expectDestroyedUnrun(cancelled);
  expectPool(pool, 1, 1, 0);
  EXPECT_EQ(pausesOf([&] { pool.join(cancelled.id()); }).size(), 0u);

  // The slot goes to the thread behind it.
  running.release->open();
  ASSERT_TRUE(next.record->started.waitFor(kGateTimeout));
  next.release->open();
  pool.join();
  EXPECT_EQ(cancelled.record->runs, 0);
  EXPECT_EQ(cancelled.record->destructions, 1);
  expectPool(pool, 0, 0, 2);
}

TEST(BoostThreadPoolTest, SetStopFlagOnARunningThreadOnlySetsItsFlag) {
  BoostThreadPool pool(1, "StopOne");
  const Held running = held(false);
  const Held pending = held();
  pool.addPendingThread(running.thread);
  pool.addPendingThread(pending.thread);
  pool.setStopFlag(running.id());
  EXPECT_TRUE(running.thread->getStopFlag());
  // Still running until its body returns; the pending one is neither started nor touched.
  expectPool(pool, 1, 1, 0);
  EXPECT_EQ(pending.record->destructions, 0);

  running.release->open();
  ASSERT_TRUE(pending.record->started.waitFor(kGateTimeout));
  EXPECT_EQ(pool.getFinishedThreadsTotal(), 1u);
  pending.release->open();
  pool.join();
  expectRanOnceAndDestroyedOnce(running);
  expectRanOnceAndDestroyedOnce(pending);
}

TEST(BoostThreadPoolTest, SetStopFlagOnAFinishedOrUnknownIdChangesNothing) {
  BoostThreadPool pool(0, "NoOne");
  const Held running = held(false);
  const Held finished = quick();
  const Held neverAdded = quick();
  pool.addPendingThread(running.thread);
  pool.addPendingThread(finished.thread);
  ASSERT_TRUE(waitForFinishedTotal(pool, 1));

  for (const uint64_t id : {finished.id(), neverAdded.id(), UINT64_MAX}) {
    SCOPED_TRACE("id " + std::to_string(id));
    pool.setStopFlag(id);
    EXPECT_FALSE(running.thread->getStopFlag());
    EXPECT_EQ(finished.record->destructions, 0);
    expectPool(pool, 0, 1, 1);
  }
  running.release->open();
  pool.join();
  expectRanOnceAndDestroyedOnce(running);
  expectRanOnceAndDestroyedOnce(finished);
  delete neverAdded.thread;
}

TEST(BoostThreadPoolTest, JoinByIdOfAPendingThreadWaitsUntilItRanAndWasDeleted) {
  BoostThreadPool pool(1, "WaitOne");
  const Held first = held();
  const Held awaited = held(true);
  pool.addPendingThread(first.thread);
  pool.addPendingThread(awaited.thread);
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    pool.join(awaited.id());
    joined = true;
  });
  // join(id) does not start the thread: it stays pending while the slot is taken.
  std::this_thread::sleep_for(2 * kThreadPause + kThreadPause / 2);
  EXPECT_FALSE(joined);
  EXPECT_EQ(awaited.record->runs, 0);

  first.release->open();
  ASSERT_TRUE(awaited.record->started.waitFor(kGateTimeout));
  std::this_thread::sleep_for(2 * kThreadPause + kThreadPause / 2);
  EXPECT_FALSE(joined);

  awaited.release->open();
  joiner.join();
  // Its body ended by release, not by a stop flag, and it is gone from the pool.
  expectRanOnceAndDestroyedOnce(awaited);
  EXPECT_FALSE(awaited.record->sawStopFlag);
  expectPool(pool, 0, 0, 2);
  expectRanOnceAndDestroyedOnce(first);
}

TEST(BoostThreadPoolTest, JoinByUnknownIdReturnsAtOnceAfterJoiningFinishedThreads) {
  BoostThreadPool pool(0, "Unknown");
  const Held running = held();
  const Held finished = quick();
  pool.addPendingThread(running.thread);
  pool.addPendingThread(finished.thread);
  ASSERT_TRUE(waitForFinishedTotal(pool, 1));
  EXPECT_EQ(finished.record->destructions, 0);

  EXPECT_EQ(pausesOf([&] { pool.join(UINT64_MAX); }).size(), 0u);
  expectRanOnceAndDestroyedOnce(finished);
  expectPool(pool, 0, 1, 1);
  running.release->open();
  pool.join();
}

// --- the limit ------------------------------------------------------------------------------

struct LimitChangeCase {
  const char* name;
  size_t limit;     // at construction
  size_t threads;   // added, all held
  size_t newLimit;  // set while they are held
  size_t started;   // running after the call: the first ones added
};

constexpr LimitChangeCase kLimitChangeCases[] = {
    {"raised from 2 to 5", 2, 6, 5, 5},
    {"removed", 1, 4, 0, 4},
};

// Every running thread is held, so no exit can start anything: only the call itself can.
TEST(BoostThreadPoolTest, RaisingOrRemovingTheLimitStartsPendingThreadsInOrderInsideTheCall) {
  for (const LimitChangeCase& c : kLimitChangeCases) {
    SCOPED_TRACE(c.name);
    BoostThreadPool pool(c.limit, "Raise");
    std::vector<Held> threads;
    for (size_t i = 0; i < c.threads; ++i) {
      threads.push_back(held());
      pool.addPendingThread(threads.back().thread);
    }
    expectPool(pool, c.threads - c.limit, c.limit, 0);
    pool.setMaximumRunningThreads(c.newLimit);
    EXPECT_EQ(pool.getMaximumRunningThreads(), c.newLimit);
    expectPool(pool, c.threads - c.started, c.started, 0);
    for (size_t i = c.limit; i < c.started; ++i) {
      EXPECT_TRUE(threads[i].record->started.waitFor(kGateTimeout)) << "thread " << i;
    }
    for (size_t i = c.started; i < c.threads; ++i) {
      EXPECT_EQ(threads[i].record->runs, 0) << "thread " << i;
    }
    for (const Held& thread : threads) {
      thread.release->open();
    }
    pool.join();
    for (const Held& thread : threads) {
      expectRanOnceAndDestroyedOnce(thread);
    }
  }
}

TEST(BoostThreadPoolTest, LoweringTheLimitStopsNothingAndDelaysTheNextStart) {
  BoostThreadPool pool(3, "Lower");
  std::vector<Held> running{held(), held(), held()};
  std::vector<Held> pending{held(), held()};
  for (const Held& thread : running) {
    pool.addPendingThread(thread.thread);
  }
  for (const Held& thread : pending) {
    pool.addPendingThread(thread.thread);
  }
  pool.setMaximumRunningThreads(1);
  EXPECT_EQ(pool.getMaximumRunningThreads(), 1u);
  expectPool(pool, 2, 3, 0);
  for (const Held& thread : running) {
    EXPECT_FALSE(thread.thread->getStopFlag());
  }
  // Two exits leave one running: not fewer than the limit, so nothing starts.
  for (size_t i = 0; i < 2; ++i) {
    running[i].release->open();
    ASSERT_TRUE(waitForFinishedTotal(pool, i + 1));
    expectPool(pool, 2, 2 - i, i + 1);
  }
  running[2].release->open();
  ASSERT_TRUE(pending[0].record->started.waitFor(kGateTimeout));
  expectPool(pool, 1, 1, 3);
  EXPECT_EQ(pending[1].record->runs, 0);
  for (const Held& thread : pending) {
    thread.release->open();
  }
  pool.join();
  expectPool(pool, 0, 0, 5);
}

struct NameCase {
  size_t limit;
  const char* identifier;
};

constexpr NameCase kNameCases[] = {{0, ""}, {1, "MainWorkerPool"}, {10, "Pool with spaces"}};

TEST(BoostThreadPoolTest, GettersReturnTheLimitAndIdentifierGivenAtConstruction) {
  for (const NameCase& nameCase : kNameCases) {
    SCOPED_TRACE(nameCase.identifier);
    BoostThreadPool pool(nameCase.limit, nameCase.identifier);
    EXPECT_EQ(pool.getMaximumRunningThreads(), nameCase.limit);
    EXPECT_EQ(pool.getIdentifier(), nameCase.identifier);
    expectPool(pool, 0, 0, 0);
    // The identifier is quoted as given, also when empty.
    pool.join();
    EXPECT_KEL_THROW(pool.addPendingThread(quick().thread), kel::IllegalArgumentException,
                     std::string("Thread pool ") + nameCase.identifier + kShuttingDown);
  }
}

// --- stack sizes ----------------------------------------------------------------------------

// Notes the size of its stack, then returns once its release gate opens.
class StackProbeThread : public kel::thread::BoostThread {
 public:
  StackProbeThread(std::shared_ptr<std::atomic<size_t>> p_seen, std::shared_ptr<Gate> p_release)
      : m_seen(std::move(p_seen)), m_release(std::move(p_release)) {}

 protected:
  void run() override {
    *m_seen = ownStackSize();
    if (m_release) {
      m_release->waitFor(kGateTimeout);
    }
  }

 private:
  const std::shared_ptr<std::atomic<size_t>> m_seen;
  const std::shared_ptr<Gate> m_release;
};

TEST(BoostThreadPoolStackTest, SizeIsRoundedLikeAThreadsAndKeptWhenTooLarge) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  BoostThreadPool pool(1, "Stacks");
  EXPECT_EQ(pool.getThreadStackSize(), 0u);
  for (const size_t bytes : {size_t{1}, size_t{64 * 1024}, size_t{64 * 1024 + 1}, size_t{0}}) {
    SCOPED_TRACE(bytes);
    StackProbeThread thread(nullptr, nullptr);
    thread.setStackSize(bytes);
    pool.setThreadStackSize(bytes);
    EXPECT_EQ(pool.getThreadStackSize(), thread.getStackSize());
  }
  pool.setThreadStackSize(64 * 1024 + 1);
  EXPECT_EQ(pool.getThreadStackSize(), 64 * 1024 + page);
  EXPECT_KEL_THROW(pool.setThreadStackSize(SIZE_MAX), kel::IllegalArgumentException,
                   "The stack size is too large!");
  EXPECT_EQ(pool.getThreadStackSize(), 64 * 1024 + page);
}

// A thread may run on a cached stack of up to four times the size it asked for (glibc); the
// sizes here are apart by more than that.
TEST(BoostThreadPoolStackTest, ThreadsStartedAfterwardsGetThePoolsSizeAndAnOwnSizeWins) {
  size_t platformDefault = 0;
  std::thread plain([&platformDefault] { platformDefault = ownStackSize(); });
  plain.join();
  ASSERT_GT(platformDefault, 4u * 1024 * 1024);
  constexpr size_t kPoolSize = 1024 * 1024;
  constexpr size_t kOwnSize = 192 * 1024;

  BoostThreadPool pool(1, "Stacks");
  auto firstSeen = std::make_shared<std::atomic<size_t>>(0);
  auto release = std::make_shared<Gate>();
  pool.addPendingThread(new StackProbeThread(firstSeen, release));
  // Set while the first thread runs, for the two that the first one's exit starts in turn.
  pool.setThreadStackSize(kPoolSize);
  auto poolSizedSeen = std::make_shared<std::atomic<size_t>>(0);
  pool.addPendingThread(new StackProbeThread(poolSizedSeen, nullptr));
  auto ownSizedSeen = std::make_shared<std::atomic<size_t>>(0);
  auto* const ownSized = new StackProbeThread(ownSizedSeen, nullptr);
  ownSized->setStackSize(kOwnSize);
  pool.addPendingThread(ownSized);
  expectPool(pool, 2, 1, 0);
  release->open();
  pool.join();
  expectPool(pool, 0, 0, 3);

  EXPECT_GE(*firstSeen, platformDefault);
  EXPECT_GE(*poolSizedSeen, kPoolSize);
  EXPECT_LE(*poolSizedSeen, 4 * kPoolSize);
  EXPECT_GE(*ownSizedSeen, kOwnSize);
  EXPECT_LE(*ownSizedSeen, 4 * kOwnSize);
}

// --- thread-creation failure ----------------------------------------------------------------

// The failures are injected into creations made by the test's own thread only.
class BoostThreadPoolFaultTest : public testing::Test {
 protected:
  ScopedThreadCreationFaults m_faults;
};

// The same for each case of a table.
template <typename Case>
class FaultTestWithParam : public testing::TestWithParam<Case> {
 protected:
  ScopedThreadCreationFaults m_faults;
};

enum class Recovery { NextAdd, RaisedLimit, JoinById, JoinAll, Destructor };

struct RecoveryCase {
  const char* name;
  Recovery recovery;
};

void PrintTo(const RecoveryCase& p_case, std::ostream* p_out) { *p_out << p_case.name; }

constexpr RecoveryCase kRecoveryCases[] = {
    {"next add", Recovery::NextAdd},      {"raised limit", Recovery::RaisedLimit},
    {"join(id)", Recovery::JoinById},     {"join()", Recovery::JoinAll},
    {"destructor", Recovery::Destructor},
};

class BoostThreadPoolRecoveryTest : public FaultTestWithParam<RecoveryCase> {};

TEST_P(BoostThreadPoolRecoveryTest, FailedStartKeepsTheThreadPendingUntilCreationWorksAgain) {
  const RecoveryCase& recoveryCase = GetParam();
  const Held kept = quick();
  const Held later = quick();
  {
    BoostThreadPool pool(1, "Faults");
    ThreadCreationFaults::failNext(1);
    EXPECT_KEL_THROW(pool.addPendingThread(kept.thread), kel::IOException, kStartFailure);
    EXPECT_EQ(ThreadCreationFaults::injected(), 1u);
    // It holds no running slot while it waits.
    expectPool(pool, 1, 0, 0);
    EXPECT_EQ(kept.record->runs, 0);
    EXPECT_EQ(kept.record->destructions, 0);

    switch (recoveryCase.recovery) {
      case Recovery::NextAdd:
        EXPECT_EQ(pool.addPendingThread(later.thread), later.id());
        ASSERT_TRUE(kept.record->started.waitFor(kGateTimeout));
        break;
      case Recovery::RaisedLimit:
        pool.setMaximumRunningThreads(2);
        ASSERT_TRUE(kept.record->started.waitFor(kGateTimeout));
        break;
      case Recovery::JoinById:
        pool.join(kept.id());
        expectRanOnceAndDestroyedOnce(kept);
        break;
      case Recovery::JoinAll:
        pool.join();
        expectRanOnceAndDestroyedOnce(kept);
        expectPool(pool, 0, 0, 1);
        break;
      case Recovery::Destructor:
        break;
    }
    if (recoveryCase.recovery != Recovery::Destructor) {
      pool.join();
      expectPool(pool, 0, 0, recoveryCase.recovery == Recovery::NextAdd ? 2 : 1);
    }
  }
  if (recoveryCase.recovery == Recovery::Destructor) {
    expectDestroyedUnrun(kept);
  } else {
    expectRanOnceAndDestroyedOnce(kept);
  }
  if (recoveryCase.recovery == Recovery::NextAdd) {
    expectRanOnceAndDestroyedOnce(later);
  } else {
    delete later.thread;
  }
  EXPECT_EQ(ThreadCreationFaults::injected(), 1u);
}

INSTANTIATE_TEST_SUITE_P(BoostThreadPoolFaultTest, BoostThreadPoolRecoveryTest,
                         testing::ValuesIn(kRecoveryCases), kel::test::CaseName());

enum class Retry { NextExit, NextAdd, Join };

struct ExitRetryCase {
  const char* name;
  size_t limit;
  Retry retry;
};

void PrintTo(const ExitRetryCase& p_case, std::ostream* p_out) { *p_out << p_case.name; }

constexpr ExitRetryCase kExitRetryCases[] = {
    {"no limit, retried by the next exit", 0, Retry::NextExit},
    {"no limit, retried by join()", 0, Retry::Join},
    {"limit 1, retried by the next add", 1, Retry::NextAdd},
    {"limit 1, retried by join()", 1, Retry::Join},
};

// A start that fails in the exit of a finishing thread, where nobody could be told, leaves the
// thread pending; the process goes on and the next start runs it.
class BoostThreadPoolExitRetryTest : public FaultTestWithParam<ExitRetryCase> {};

TEST_P(BoostThreadPoolExitRetryTest, FailedStartInAnExitLeavesTheThreadPendingForTheNextStart) {
  const ExitRetryCase& c = GetParam();
  const Held first = held();
  const Held second = held();  // runs beside the first, for the next exit
  const Held failing = quick();
  const Held later = quick();  // for the next add
  BoostThreadPool pool(c.limit, "ExitRetry");
  pool.addPendingThread(first.thread);
  if (c.retry == Retry::NextExit) {
    pool.addPendingThread(second.thread);
  }
  if (c.limit == 0) {
    // Without a limit only a failed start leaves it pending behind the running ones.
    ThreadCreationFaults::failNext(1);
    EXPECT_KEL_THROW(pool.addPendingThread(failing.thread), kel::IOException, kStartFailure);
  } else {
    pool.addPendingThread(failing.thread);
  }
  const uint64_t running = c.retry == Retry::NextExit ? 2 : 1;
  expectPool(pool, 1, running, 0);

  // The next creation fails, on whichever thread asks: the first thread's exit.
  ThreadCreationFaults::enableEverywhere();
  ThreadCreationFaults::failNext(1);
  first.release->open();
  ASSERT_TRUE(waitForFinishedTotal(pool, 1));
  // The getters wait for the exit to release the pool's mutex.
  expectPool(pool, 1, running - 1, 1);
  EXPECT_EQ(ThreadCreationFaults::injectedElsewhere(), 1u);
  EXPECT_EQ(failing.record->runs, 0);

  uint64_t total = 2;
  switch (c.retry) {
    case Retry::NextExit:
      second.release->open();
      ASSERT_TRUE(failing.record->started.waitFor(kGateTimeout));
      ++total;
      break;
    case Retry::NextAdd:
      pool.addPendingThread(later.thread);
      ASSERT_TRUE(failing.record->started.waitFor(kGateTimeout));
      ++total;
      break;
    case Retry::Join:
      break;
  }
  pool.join();
  expectPool(pool, 0, 0, total);
  expectRanOnceAndDestroyedOnce(first);
  expectRanOnceAndDestroyedOnce(failing);
  for (const Held* unused : {&second, &later}) {
    if (unused->record->runs == 0) {
      delete unused->thread;
    } else {
      expectRanOnceAndDestroyedOnce(*unused);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BoostThreadPoolFaultTest, BoostThreadPoolExitRetryTest,
                         testing::ValuesIn(kExitRetryCases), kel::test::CaseName());

TEST_F(BoostThreadPoolFaultTest, FailedStartWhileRemovingTheLimitKeepsTheRestPending) {
  BoostThreadPool pool(1, "Burst");
  const Held first = held();
  pool.addPendingThread(first.thread);
  std::vector<Held> pending{quick(), quick(), quick()};
  for (const Held& thread : pending) {
    pool.addPendingThread(thread.thread);
  }
  ThreadCreationFaults::failNext(1);
  EXPECT_KEL_THROW(pool.setMaximumRunningThreads(0), kel::IOException, kStartFailure);
  // The new limit is in force; no start after the failed one was tried.
  EXPECT_EQ(pool.getMaximumRunningThreads(), 0u);
  expectPool(pool, 3, 1, 0);
  for (const Held& thread : pending) {
    EXPECT_EQ(thread.record->runs, 0);
  }
  first.release->open();
  pool.join();
  expectRanOnceAndDestroyedOnce(first);
  for (const Held& thread : pending) {
    expectRanOnceAndDestroyedOnce(thread);
  }
  expectPool(pool, 0, 0, 4);
}

enum class Afterwards { RaisedLimit, Join };

struct NoStartCase {
  const char* name;
  size_t limit;     // at construction
  size_t newLimit;  // neither raised nor removed
  Afterwards afterwards;
};

void PrintTo(const NoStartCase& p_case, std::ostream* p_out) { *p_out << p_case.name; }

constexpr NoStartCase kNoStartCases[] = {
    {"the same limit, then a raised one", 1, 1, Afterwards::RaisedLimit},
    {"the same limit, then join()", 1, 1, Afterwards::Join},
    {"a lower limit, then a raised one", 3, 2, Afterwards::RaisedLimit},
    {"a lower limit, then join()", 3, 2, Afterwards::Join},
};

// A failed start leaves a thread pending with a slot free and creation working again; a limit
// that is neither raised nor removed tries no start, the next start runs it.
class BoostThreadPoolNoStartTest : public FaultTestWithParam<NoStartCase> {};

TEST_P(BoostThreadPoolNoStartTest, SettingTheSameOrALowerLimitStartsNothing) {
  const NoStartCase& c = GetParam();
  BoostThreadPool pool(c.limit, "NoStart");
  const Held kept = quick();
  ThreadCreationFaults::failNext(1);
  EXPECT_KEL_THROW(pool.addPendingThread(kept.thread), kel::IOException, kStartFailure);
  pool.setMaximumRunningThreads(c.newLimit);
  EXPECT_EQ(pool.getMaximumRunningThreads(), c.newLimit);
  expectPool(pool, 1, 0, 0);
  EXPECT_EQ(ThreadCreationFaults::attempts(), 1u);
  if (c.afterwards == Afterwards::RaisedLimit) {
    pool.setMaximumRunningThreads(c.newLimit + 1);
    ASSERT_TRUE(kept.record->started.waitFor(kGateTimeout));
  }
  pool.join();
  expectRanOnceAndDestroyedOnce(kept);
  EXPECT_EQ(ThreadCreationFaults::attempts(), 2u);
}

INSTANTIATE_TEST_SUITE_P(BoostThreadPoolFaultTest, BoostThreadPoolNoStartTest,
                         testing::ValuesIn(kNoStartCases), kel::test::CaseName());

// --- the process ends ------------------------------------------------------------------------

void refusedMemoryInAdd() {
  const std::string identifier(64 * 1024, 'p');
  BoostThreadPool pool(0, identifier);
  pool.join();  // shutting down: the next add builds a refusal that names the pool
  TestThread* const thread = quick().thread;
  const kel::test::ScopedAllocationLimit limit(16 * 1024);
  pool.addPendingThread(thread);
}

void foreignExceptionInAPause() {
  PauseProbe probe;
  probe.onPause = [](size_t) { throw 42; };
  const ScopedPauseProbe scope(probe);
  kel::thread::BoostThread::sleep(boost::posix_time::milliseconds(10));
}

struct ForeignCase {
  const char* name;
  void (*raise)();
  const char* report;
};

// Another exception than a kel kind at an operation that lets only kinds out ends the process
// while it is still being handled, so that the terminate handler can name it.
TEST(BoostThreadPoolDeathTest, ForeignExceptionAtAKindsOnlyBoundaryReachesTheTerminateHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ForeignCase cases[] = {
      {"std::bad_alloc in addPendingThread", &refusedMemoryInAdd,
       "\nkel::Exception::unexpectedHandler\\(\\)\nstd::bad_alloc\n"},
      {"an int in BoostThread::sleep", &foreignExceptionInAPause,
       "\nkel::Exception::unexpectedHandler\\(\\)\nUnknown exception!\n"},
  };
  for (const ForeignCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.raise == &refusedMemoryInAdd && !kel::test::ScopedAllocationLimit::available()) {
      continue;  // no operator new of the tests' own in this build
    }
    EXPECT_EXIT(
        {
          dup2(STDERR_FILENO, STDOUT_FILENO);  // the handler writes to standard output
          std::set_terminate(&kel::Exception::unexpectedHandler);
          c.raise();
          std::_Exit(0);
        },
        testing::KilledBySignal(SIGABRT), c.report);
  }
}

class ThrowingThread : public kel::thread::BoostThread {
 protected:
  void run() override { throw kel::IllegalStateException("from the body", __FILE__, __LINE__); }
};

BoostThreadPool* g_poolOfAThrowingBody = nullptr;

// The body's exception ends the process before the pool's exit callback could count it.
TEST(BoostThreadPoolDeathTest, BodyThatThrowsEndsTheProcessBeforeItsExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        g_poolOfAThrowingBody = new BoostThreadPool(0, "Throwing");
        std::set_terminate([] {
          std::fprintf(
              stderr, "finished %llu, running %zu\n",
              static_cast<unsigned long long>(g_poolOfAThrowingBody->getFinishedThreadsTotal()),
              g_poolOfAThrowingBody->getRunningThreads());
          std::_Exit(3);
        });
        g_poolOfAThrowingBody->addPendingThread(new ThrowingThread);
        g_poolOfAThrowingBody->join();
        std::_Exit(0);
      },
      testing::ExitedWithCode(3), "finished 0, running 1\n");
}

// --- many callers ---------------------------------------------------------------------------

TEST(BoostThreadPoolTest, ManyThreadsAddingAtOnceRunEveryObjectOnce) {
  constexpr int kAdders = 8;
  constexpr int kPerAdder = 250;
  BoostThreadPool pool(3, "Crowd");
  std::vector<std::vector<Held>> added(kAdders);
  std::vector<std::vector<uint64_t>> ids(kAdders);
  Gate go;
  std::vector<std::thread> adders;
  for (int a = 0; a < kAdders; ++a) {
    adders.emplace_back([&, a] {
      go.waitFor(kGateTimeout);
      for (int i = 0; i < kPerAdder; ++i) {
        added[a].push_back(quick());
        ids[a].push_back(pool.addPendingThread(added[a].back().thread));
      }
    });
  }
  go.open();
  for (std::thread& adder : adders) {
    adder.join();
  }
  pool.join();

  // Every object is looked at; the ones that went wrong are counted and the first named.
  std::set<uint64_t> distinct;
  std::vector<std::string> wrong;
  for (int a = 0; a < kAdders; ++a) {
    for (int i = 0; i < kPerAdder; ++i) {
      distinct.insert(ids[a][i]);
      const ThreadRecord& record = *added[a][i].record;
      if (ids[a][i] != added[a][i].id() || record.runs != 1 || record.destructions != 1 ||
          record.finishesAtDestruction != 1) {
        wrong.push_back("adder " + std::to_string(a) + ", object " + std::to_string(i) + ": id " +
                        std::to_string(ids[a][i]) + " of " + std::to_string(added[a][i].id()) +
                        ", runs " + std::to_string(record.runs) + ", destructions " +
                        std::to_string(record.destructions) + ", finishes at destruction " +
                        std::to_string(record.finishesAtDestruction));
      }
    }
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " objects, the first: " << wrong.front();
  EXPECT_EQ(distinct.size(), size_t{kAdders * kPerAdder});
  expectPool(pool, 0, 0, kAdders * kPerAdder);
}

}  // namespace
