// SPDX-License-Identifier: MIT
// Jobs given to the pool as callables (addPendingTask): their results and exceptions through
// the future, broken promises for jobs deleted unrun, cooperative stop through the view, and
// the queue, limit, ids, refusals and start failures they share with thread objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "KelTestMacros.hpp"
#include "PauseProbe.hpp"
#include "TestThread.hpp"
#include "ThreadCreationFaults.hpp"
#include "kel/thread/BoostThreadPool.hpp"

namespace {

using kel::test::Gate;
using kel::test::Held;
using kel::test::held;
using kel::test::kStartFailure;
using kel::test::ScopedThreadCreationFaults;
using kel::test::TestThread;
using kel::test::ThreadCreationFaults;
using kel::test::ThreadRecord;
using kel::thread::BoostThreadPool;
using kel::thread::ThreadView;
using std::chrono::milliseconds;

constexpr milliseconds kTimeout{10000};

// Whether p_result is ready now.
template <typename Future>
bool isReady(const Future& p_result) {
  return p_result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

int fortyTwo() { return 42; }

// --- results --------------------------------------------------------------------------------

TEST(BoostThreadPoolTaskTest, ResultsOfEveryKindArriveThroughTheFuture) {
  BoostThreadPool pool(0, "Results");

  auto [valueId, value] = pool.addPendingTask([] { return std::string("value"); });
  auto [pointerId, pointer] = pool.addPendingTask(&fortyTwo);
  auto moveOnly = pool.addPendingTask([] { return std::make_unique<int>(7); });
  std::atomic<bool> voidRan{false};
  auto nothing = pool.addPendingTask([&voidRan] { voidRan = true; });
  int target = 0;
  auto reference = pool.addPendingTask([&target]() -> int& { return target; });
  // An rvalue reference into the captures: taken as a value before the captures are gone.
  auto fromRvalue = pool.addPendingTask(
      [kept = std::string("moved")]() mutable -> std::string&& { return std::move(kept); });

  EXPECT_EQ(value.get(), "value");
  EXPECT_EQ(pointer.get(), 42);
  EXPECT_EQ(*moveOnly.result.get(), 7);
  nothing.result.get();
  EXPECT_TRUE(voidRan);
  EXPECT_EQ(&reference.result.get(), &target);
  // A returned rvalue reference is held as a value.
  static_assert(std::is_same_v<decltype(fromRvalue.result), std::future<std::string>>);
  EXPECT_EQ(fromRvalue.result.get(), "moved");
  // A constant value is held as a plain one, which get() can hand on by moving it.
  auto constant = pool.addPendingTask([]() -> const std::string { return "constant"; });
  static_assert(std::is_same_v<decltype(constant.result), std::future<std::string>>);
  EXPECT_EQ(constant.result.get(), "constant");
  for (const auto* failure : {&moveOnly.poolFailure, &nothing.poolFailure, &reference.poolFailure,
                              &constant.poolFailure}) {
    EXPECT_EQ(*failure, nullptr);
  }
  EXPECT_NE(valueId, pointerId);
  pool.join();
  EXPECT_EQ(pool.getFinishedThreadsTotal(), 7u);
}

// A Task binds as a tuple does: its id, a uint64_t, then its result, the Task's own members,
// whether the Task is constant or not.
TEST(BoostThreadPoolTaskTest, TaskBindsItsOwnIdAndFutureAlsoWhenConstant) {
  using Bound = kel::thread::Task<int>;
  static_assert(std::tuple_size_v<Bound> == 2);
  static_assert(std::is_same_v<std::tuple_element_t<0, Bound>, uint64_t>);
  static_assert(std::is_same_v<std::tuple_element_t<1, Bound>, std::future<int>>);
  BoostThreadPool pool(0, "Bindings");
  Bound task = pool.addPendingTask([] { return 5; });
  const Bound& constant = task;

  const auto& [constantId, constantResult] = constant;
  static_assert(std::is_same_v<decltype(constantId), const uint64_t>);
  static_assert(std::is_same_v<decltype(constantResult), const std::future<int>>);
  EXPECT_EQ(&constantId, &task.id);
  EXPECT_EQ(&constantResult, &task.result);

  auto& [id, result] = task;
  static_assert(std::is_same_v<decltype(id), uint64_t>);
  static_assert(std::is_same_v<decltype(result), std::future<int>>);
  EXPECT_EQ(&id, &task.id);
  EXPECT_EQ(&result, &task.result);

  auto&& [movedId, movedResult] = std::move(task);
  static_assert(std::is_same_v<decltype(movedId), uint64_t>);
  static_assert(std::is_same_v<decltype(movedResult), std::future<int>>);
  EXPECT_EQ(&movedResult, &task.result);
  EXPECT_EQ(movedResult.get(), 5);
  pool.join();
}

// Throws a chain of three records: an IOException, then Kind built on it, then a record of
// Kind's pushed on top.
template <typename Kind>
[[noreturn]] void throwChain() {
  const kel::IOException cause("cause", "cause.cpp", 1);
  Kind error("middle", "middle.cpp", 2, cause);
  error.pushBack("last", "last.cpp", 3);
  throw error;
}

struct ChainCase {
  const char* kind;
  int (*callable)();
};

TEST(BoostThreadPoolTaskTest, ExceptionOfAnyKindArrivesThroughTheFutureWithItsWholeChain) {
  const ChainCase cases[] = {
      {"kel::IOException", []() -> int { throwChain<kel::IOException>(); }},
      {"kel::IllegalArgumentException",
       []() -> int { throwChain<kel::IllegalArgumentException>(); }},
      {"kel::IllegalStateException", []() -> int { throwChain<kel::IllegalStateException>(); }},
  };
  BoostThreadPool pool(0, "Errors");
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.kind);
    auto [id, result] = pool.addPendingTask(c.callable);
    try {
      result.get();
      ADD_FAILURE() << "get() returned";
    } catch (const kel::Exception& e) {
      EXPECT_STREQ(e.what(), c.kind);
      const std::vector<kel::Exception::Data> records(e.getList().begin(), e.getList().end());
      EXPECT_EQ(records.size(), 3u);
      const char* const whats[] = {"kel::IOException", c.kind, c.kind};
      const char* const messages[] = {"cause", "middle", "last"};
      const char* const files[] = {"cause.cpp", "middle.cpp", "last.cpp"};
      for (size_t index = 0; index < std::min<size_t>(records.size(), 3); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(records[index].getWhat(), whats[index]);
        EXPECT_EQ(records[index].getMsg(), messages[index]);
        EXPECT_EQ(records[index].getFile(), files[index]);
        EXPECT_EQ(records[index].getLine(), static_cast<int>(index) + 1);
      }
    }
  }
  // Any other exception arrives as it is, and the process goes on.
  auto other = pool.addPendingTask([]() -> int { throw std::runtime_error("not kel's"); });
  EXPECT_THROW(
      {
        try {
          other.result.get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "not kel's");
          throw;
        }
      },
      std::runtime_error);
  pool.join();
  // Each job went through its exit: a throwing callable ends only its job.
  EXPECT_EQ(pool.getFinishedThreadsTotal(), 4u);
}

// The callable's destructor reports the thread it runs on and whether the job's future was
// ready by then (through isReady, which the test sets before the callable runs); moved-from
// copies stay silent.
struct Witness {
  struct Seen {
    std::function<bool()> isReady;
    std::thread::id destroyedOn;
    bool readyAtDestruction = false;
    Gate destroyed;  // opened once the destructor has looked
  };
  explicit Witness(std::shared_ptr<Seen> p_seen) : seen(std::move(p_seen)) {}
  Witness(Witness&&) = default;
  Witness(const Witness&) = delete;
  ~Witness() {
    if (seen) {
      seen->destroyedOn = std::this_thread::get_id();
      seen->readyAtDestruction = seen->isReady();
      seen->destroyed.open();
    }
  }
  std::shared_ptr<Seen> seen;
};

// A job whose callable holds a Witness and a token and reports the thread it ran on; p_body
// gives its result or throws.
template <typename Body>
void expectCapturesReleasedOnTheJobsThreadBeforeTheFutureIsReady(Body p_body) {
  BoostThreadPool pool(0, "Captures");
  const auto token = std::make_shared<int>(0);
  const auto seen = std::make_shared<Witness::Seen>();
  const auto ranOn = std::make_shared<std::thread::id>();
  const auto futureStored = std::make_shared<Gate>();
  auto [id, result] =
      pool.addPendingTask([token, witness = Witness(seen), ranOn, futureStored, p_body]() mutable {
        EXPECT_TRUE(futureStored->waitFor(kTimeout));
        *ranOn = std::this_thread::get_id();
        return p_body();
      });
  const auto shared = result.share();
  // The witness looks through its own copy of the future; the test waits on another.
  seen->isReady = [copy = shared] { return isReady(copy); };
  futureStored->open();
  try {
    shared.get();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "thrown");
  }
  // No pool call has deleted the job's object yet, but its captures are gone, and they were
  // gone before the future was ready.
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(seen->readyAtDestruction);
  EXPECT_EQ(seen->destroyedOn, *ranOn);
  EXPECT_NE(seen->destroyedOn, std::this_thread::get_id());
  pool.join();
}

// What the callable captured is released on the job's own thread as soon as the callable is
// done: before the future is ready, whether it returned a value, returned nothing or threw.
TEST(BoostThreadPoolTaskTest, CapturesAreReleasedOnTheJobsThreadBeforeTheFutureIsReady) {
  {
    SCOPED_TRACE("returns a value");
    expectCapturesReleasedOnTheJobsThreadBeforeTheFutureIsReady([] { return 7; });
  }
  {
    SCOPED_TRACE("returns nothing");
    expectCapturesReleasedOnTheJobsThreadBeforeTheFutureIsReady([] {});
  }
  {
    SCOPED_TRACE("throws");
    expectCapturesReleasedOnTheJobsThreadBeforeTheFutureIsReady(
        []() -> int { throw std::runtime_error("thrown"); });
  }
}

// --- jobs deleted unrun ---------------------------------------------------------------------

enum class Cancel { ByIdWhilePending, SetStopFlags, Destructor };

struct CancelCase {
  const char* name;
  Cancel cancel;
};

constexpr CancelCase kCancelCases[] = {
    {"setStopFlag(id) while pending", Cancel::ByIdWhilePending},
    {"setStopFlags()", Cancel::SetStopFlags},
    {"the pool's destructor", Cancel::Destructor},
};

TEST(BoostThreadPoolTaskTest, JobDeletedUnrunLeavesABrokenPromise) {
  for (const CancelCase& c : kCancelCases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_unique<BoostThreadPool>(1, "Cancelled");
    // Holds the pool's one slot until it is released (or stopped).
    const Held blocker = held();
    pool->addPendingThread(blocker.thread);
    std::atomic<bool> ran{false};
    const auto token = std::make_shared<int>(0);
    const auto seen = std::make_shared<Witness::Seen>();
    auto [id, pending] = pool->addPendingTask([&ran, token, witness = Witness(seen)] {
      ran = true;
      return 1;
    });
    std::shared_future<int> result = pending.share();
    seen->isReady = [copy = result] { return isReady(copy); };
    EXPECT_EQ(pool->getPendingThreads(), 1u);
    EXPECT_EQ(token.use_count(), 2);

    switch (c.cancel) {
      case Cancel::ByIdWhilePending:
        pool->setStopFlag(id);
        break;
      case Cancel::SetStopFlags:
        pool->setStopFlags();
        break;
      case Cancel::Destructor:
        pool.reset();  // stops the blocker, which honours it
        break;
    }
    // Deleted with its captures, which are gone before the promise breaks; its future is
    // ready at once.
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_TRUE(seen->destroyed.waitFor(kTimeout));
    EXPECT_FALSE(seen->readyAtDestruction) << "the future was ready before the captures were gone";
    EXPECT_TRUE(isReady(result));
    if (pool) {
      blocker.release->open();
      pool->join();
    }
    try {
      result.get();
      ADD_FAILURE() << "get() returned";
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(blocker.record->destructions, 1);
  }
}

// --- stopping and waiting -------------------------------------------------------------------

// p_sleep with its pauses skipped; the first one opens p_sleeping and goes on only once
// p_view's stop flag is set, so that the flag is set during the first slice.
void stopDuringTheFirstSlice(const ThreadView& p_view, Gate& p_sleeping,
                             const std::function<void()>& p_sleep) {
  kel::test::skippedPausesOf(p_sleep, 1, [&p_view, &p_sleeping] {
    p_sleeping.open();
    // Polls by sleeping: a timed wait here would come back to this probe.
    EXPECT_TRUE(kel::test::eventually([&p_view] { return p_view.getStopFlag(); }));
  });
}

// A running callable ends early through its view: setStopFlag(id) ends its blockedSleep at the
// end of the slice. Both forms of view are seen, each naming its own job.
TEST(BoostThreadPoolTaskTest, RunningCallableStopsThroughItsView) {
  BoostThreadPool pool(0, "Views");
  Gate byValueSleeping;
  Gate byReferenceSleeping;
  auto byValue = pool.addPendingTask([&byValueSleeping](ThreadView p_view) {
    boost::posix_time::time_duration rest;
    stopDuringTheFirstSlice(p_view, byValueSleeping, [&] {
      rest =
          p_view.blockedSleep(boost::posix_time::seconds(30), boost::posix_time::milliseconds(10));
    });
    return std::make_pair(p_view.getThreadId(), rest.total_milliseconds());
  });
  auto byReference = pool.addPendingTask([&byReferenceSleeping](const ThreadView& p_view) {
    milliseconds rest{};
    stopDuringTheFirstSlice(p_view, byReferenceSleeping, [&] {
      rest = p_view.blockedSleep(std::chrono::seconds(30), milliseconds(10));
    });
    return std::make_pair(p_view.getThreadId(), rest.count());
  });
  ASSERT_TRUE(byValueSleeping.waitFor(kTimeout));
  ASSERT_TRUE(byReferenceSleeping.waitFor(kTimeout));
  pool.setStopFlag(byValue.id);
  pool.setStopFlag(byReference.id);

  ASSERT_EQ(byValue.result.wait_for(kTimeout), std::future_status::ready);
  ASSERT_EQ(byReference.result.wait_for(kTimeout), std::future_status::ready);
  const auto [valueId, valueRest] = byValue.result.get();
  const auto [referenceId, referenceRest] = byReference.result.get();
  EXPECT_EQ(valueId, byValue.id);
  EXPECT_EQ(referenceId, byReference.id);
  // The first slice was paused to its end; the rest was not.
  EXPECT_EQ(valueRest, 30000 - 10);
  EXPECT_EQ(referenceRest, 30000 - 10);
  pool.join();
}

// Takes either form, and tells which one it was called with.
struct EitherForm {
  std::string operator()() const { return "no view"; }
  uint64_t operator()(const ThreadView& p_view) const { return p_view.getThreadId(); }
};

TEST(BoostThreadPoolTaskTest, CallableThatTakesAViewIsGivenOneAlsoWhenItTakesNothingToo) {
  BoostThreadPool pool(0, "Forms");
  auto [id, result] = pool.addPendingTask(EitherForm());
  static_assert(std::is_same_v<decltype(result), std::future<uint64_t>>);
  EXPECT_EQ(result.get(), id);
  // The view is the library's to make, and the callable's to copy.
  static_assert(!std::is_constructible_v<ThreadView, const kel::thread::BoostThread&>);
  static_assert(std::is_copy_constructible_v<ThreadView>);
  pool.join();
}

// wait_for() gives up on a job that is still held, and succeeds once it is let go.
TEST(BoostThreadPoolTaskTest, WaitForTimesOutOnAHeldJobThenSucceeds) {
  BoostThreadPool pool(0, "Timed");
  Gate release;
  auto [id, result] = pool.addPendingTask([&release] { return release.waitFor(kTimeout); });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(result.wait_for(milliseconds(50)), std::future_status::timeout);
  // Not early, with half the wait as slop.
  EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(25));
  release.open();
  ASSERT_EQ(result.wait_for(kTimeout), std::future_status::ready);
  EXPECT_TRUE(result.get());
  pool.join(id);
  EXPECT_EQ(pool.getFinishedThreadsTotal(), 1u);
}

// --- what jobs share with thread objects -----------------------------------------------------

// One queue, one limit, one sequence of ids and the pool's stack size for thread objects and
// callables alike.
TEST(BoostThreadPoolTaskTest, JobsShareTheQueueLimitIdsAndStackSizeOfThreadObjects) {
  constexpr size_t kStack = 1024 * 1024;
  BoostThreadPool pool(1, "Shared");
  pool.setThreadStackSize(kStack);
  const Held first = held();
  pool.addPendingThread(first.thread);
  std::atomic<int> sequence{0};
  std::vector<kel::thread::Task<std::pair<int, size_t>>> tasks;
  for (int index = 0; index < 3; ++index) {
    tasks.push_back(pool.addPendingTask(
        [&sequence] { return std::make_pair(++sequence, kel::test::ownStackSize()); }));
  }
  const auto [last, lastRecord] = TestThread::create();
  pool.addPendingThread(last);

  // Ids in the order of construction, across both kinds.
  EXPECT_EQ(tasks[0].id, first.id() + 1);
  EXPECT_EQ(tasks[1].id, tasks[0].id + 1);
  EXPECT_EQ(tasks[2].id, tasks[1].id + 1);
  EXPECT_EQ(lastRecord->threadId, tasks[2].id + 1);
  // Held back by the limit, behind the running thread object.
  EXPECT_EQ(pool.getPendingThreads(), 4u);
  EXPECT_EQ(sequence, 0);

  first.release->open();
  pool.join(tasks[1].id);  // a job's id serves join(id)
  EXPECT_TRUE(isReady(tasks[0].result));
  EXPECT_TRUE(isReady(tasks[1].result));
  pool.join();
  for (int index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    const auto [position, stack] = tasks[index].result.get();
    EXPECT_EQ(position, index + 1);  // first in, first run
    EXPECT_GE(stack, kStack);
    EXPECT_LE(stack, 4 * kStack);  // glibc may hand out a cached stack up to four times larger
  }
  EXPECT_EQ(lastRecord->runs, 1);
  EXPECT_GT(lastRecord->startOrder, 0u);
  EXPECT_EQ(pool.getFinishedThreadsTotal(), 5u);
}

TEST(BoostThreadPoolTaskTest, AddToAPoolShuttingDownIsRefusedAndTheJobNeverRuns) {
  for (const bool byJoin : {true, false}) {
    SCOPED_TRACE(byJoin ? "after join()" : "after setStopFlags()");
    BoostThreadPool pool(0, "Closed");
    if (byJoin) {
      pool.join();
    } else {
      pool.setStopFlags();
    }
    std::atomic<bool> ran{false};
    const auto token = std::make_shared<int>(0);
    EXPECT_KEL_THROW(static_cast<void>(pool.addPendingTask([&ran, token] { ran = true; })),
                     kel::IllegalArgumentException,
                     "Thread pool Closed is shutting down. No new threads can be added!");
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(ran);
    EXPECT_EQ(pool.getPendingThreads(), 0u);
  }
}

// --- failures after acceptance ---------------------------------------------------------------

// Expects p_result ready now with the failure of a start, in an object of its own, not
// p_poolFailure's.
template <typename R>
void expectStartFailure(std::future<R>& p_result, const std::exception_ptr& p_poolFailure) {
  ASSERT_TRUE(isReady(p_result));
  const kel::Exception* inFuture = nullptr;
  EXPECT_KEL_THROW(
      {
        try {
          p_result.get();
        } catch (const kel::IOException& e) {
          inFuture = &e;
          throw;
        }
      },
      kel::IOException, kStartFailure);
  if (p_poolFailure) {
    try {
      std::rethrow_exception(p_poolFailure);
    } catch (const kel::IOException& e) {
      EXPECT_NE(&e, inFuture) << "the future and poolFailure share one exception object";
    }
  }
}

// A start that fails while no thread of the pool runs leaves nothing of the pool to try again:
// a job given as a callable then leaves the queue unrun, and its future has the failure, so
// that a caller who waits on the future alone is never left waiting. The add reports it in
// poolFailure as before. A thread object stays queued and runs on the next start.
TEST(BoostThreadPoolTaskTest, StartFailureWithNoThreadOfThePoolRunningEndsTheJobWithThatFailure) {
  struct Case {
    const char* name;
    bool threadObjectFirst;  // a thread object whose start failed waits before the job
  };
  const Case cases[] = {{"the job's own start", false},
                        {"the start of a thread object before it", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedThreadCreationFaults faults;
    BoostThreadPool pool(1, "Stranded");
    std::shared_ptr<ThreadRecord> firstRecord;
    if (c.threadObjectFirst) {
      TestThread* first;
      std::tie(first, firstRecord) = TestThread::create();
      ThreadCreationFaults::failNext(2);
      EXPECT_KEL_THROW(pool.addPendingThread(first), kel::IOException, kStartFailure);
    } else {
      ThreadCreationFaults::failNext(1);
    }
    std::atomic<bool> ran{false};
    const auto token = std::make_shared<int>(0);
    auto task = pool.addPendingTask([&ran, token] {
      ran = true;
      return 1;
    });
    EXPECT_EQ(ThreadCreationFaults::injected(), c.threadObjectFirst ? 2u : 1u);
    ASSERT_NE(task.poolFailure, nullptr);
    EXPECT_KEL_THROW(std::rethrow_exception(task.poolFailure), kel::IOException, kStartFailure);
    expectStartFailure(task.result, task.poolFailure);
    // The job is gone with its captures; its id is no longer the pool's.
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(pool.getPendingThreads(), c.threadObjectFirst ? 1u : 0u);
    pool.join(task.id);
    pool.join();
    EXPECT_FALSE(ran);
    if (firstRecord) {
      EXPECT_EQ(firstRecord->runs, 1);
    }
    EXPECT_EQ(pool.getFinishedThreadsTotal(), c.threadObjectFirst ? 1u : 0u);
  }
}

// While a thread of the pool runs, its exit is the next start: a job whose start failed stays
// queued, and a caller that waits on the future alone gets its result once that thread ends.
TEST(BoostThreadPoolTaskTest, StartFailureWhileAThreadOfThePoolRunsLeavesTheJobToItsExit) {
  const ScopedThreadCreationFaults faults;
  BoostThreadPool pool(0, "Retried");
  const Held blocker = held();
  pool.addPendingThread(blocker.thread);
  ASSERT_TRUE(blocker.record->started.waitFor(kTimeout));
  ThreadCreationFaults::failNext(1);
  auto task = pool.addPendingTask([](const ThreadView& p_view) { return p_view.getThreadId(); });
  EXPECT_EQ(ThreadCreationFaults::injected(), 1u);
  ASSERT_NE(task.poolFailure, nullptr);
  EXPECT_KEL_THROW(std::rethrow_exception(task.poolFailure), kel::IOException, kStartFailure);
  // Queued, holding no slot, not run.
  EXPECT_EQ(pool.getPendingThreads(), 1u);
  EXPECT_EQ(pool.getRunningThreads(), 1u);
  EXPECT_FALSE(isReady(task.result));

  // No call of the pool from here on: the blocker's exit starts the job.
  blocker.release->open();
  ASSERT_EQ(task.result.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(task.result.get(), task.id);
  EXPECT_EQ(ThreadCreationFaults::attempts(), 2u);
  pool.join();
}

// The exit of the last running thread retries the start and fails: nothing of the pool runs
// now, so the pending job gets the failure in its future; the thread object queued behind it
// stays queued, untried, and runs on the next start.
TEST(BoostThreadPoolTaskTest, FailedStartInTheLastExitEndsThePendingJobsWithThatFailure) {
  const ScopedThreadCreationFaults faults;
  BoostThreadPool pool(1, "LastExit");
  const Held blocker = held();
  pool.addPendingThread(blocker.thread);
  auto task = pool.addPendingTask([] { return 1; });
  const auto [behind, behindRecord] = TestThread::create();
  pool.addPendingThread(behind);
  EXPECT_EQ(task.poolFailure, nullptr);
  ASSERT_EQ(pool.getPendingThreads(), 2u);

  ThreadCreationFaults::enableEverywhere();
  ThreadCreationFaults::failNext(1);
  blocker.release->open();
  ASSERT_EQ(task.result.wait_for(kTimeout), std::future_status::ready);
  expectStartFailure(task.result, nullptr);
  EXPECT_EQ(ThreadCreationFaults::injectedElsewhere(), 1u);
  ASSERT_TRUE(kel::test::eventually([&] { return pool.getRunningThreads() == 0; }));
  EXPECT_EQ(pool.getPendingThreads(), 1u);
  EXPECT_EQ(behindRecord->runs, 0);

  pool.join();
  EXPECT_EQ(behindRecord->runs, 1);
  EXPECT_EQ(pool.getFinishedThreadsTotal(), 2u);
}

// The thread objects that such a failed start leaves queued keep the order they were added in,
// whatever jobs between them it ended: the next start runs them first in, first run.
TEST(BoostThreadPoolTaskTest, ThreadObjectsLeftQueuedByAFailedStartKeepTheirOrder) {
  constexpr size_t kThreadObjects = 4;
  const ScopedThreadCreationFaults faults;
  BoostThreadPool pool(1, "Order");
  const Held blocker = held();
  pool.addPendingThread(blocker.thread);
  // Queued behind the blocker: thread object, job, thread object, job, ... thread object.
  std::vector<std::shared_ptr<ThreadRecord>> records;
  std::vector<kel::thread::Task<int>> jobs;
  for (size_t index = 0; index < kThreadObjects; ++index) {
    if (index > 0) {
      jobs.push_back(pool.addPendingTask([] { return 1; }));
    }
    const auto [thread, record] = TestThread::create();
    pool.addPendingThread(thread);
    records.push_back(record);
  }
  ASSERT_EQ(pool.getPendingThreads(), 2 * kThreadObjects - 1);

  ThreadCreationFaults::enableEverywhere();
  ThreadCreationFaults::failNext(1);
  blocker.release->open();
  for (auto& job : jobs) {
    ASSERT_EQ(job.result.wait_for(kTimeout), std::future_status::ready);
    expectStartFailure(job.result, nullptr);
  }
  ASSERT_TRUE(kel::test::eventually([&] { return pool.getRunningThreads() == 0; }));
  EXPECT_EQ(pool.getPendingThreads(), kThreadObjects);

  pool.join();  // one at a time, by the limit
  for (size_t index = 0; index < kThreadObjects; ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(records[index]->runs, 1);
    if (index > 0) {
      EXPECT_LT(records[index - 1]->startOrder, records[index]->startOrder);
    }
  }
}

// A job that a failed start ends unrun releases its captures before its future is ready, as a
// job that ran does: whoever the future wakes finds them gone.
TEST(BoostThreadPoolTaskTest, JobEndedByAFailedStartReleasesItsCapturesBeforeItsFutureIsReady) {
  const ScopedThreadCreationFaults faults;
  BoostThreadPool pool(1, "EndedCaptures");
  const Held blocker = held();
  pool.addPendingThread(blocker.thread);
  const auto token = std::make_shared<int>(0);
  const auto seen = std::make_shared<Witness::Seen>();
  std::atomic<bool> ran{false};
  auto task = pool.addPendingTask([token, witness = Witness(seen), &ran] {
    ran = true;
    return 1;
  });
  ASSERT_EQ(task.poolFailure, nullptr);
  const auto shared = task.result.share();
  seen->isReady = [copy = shared] { return isReady(copy); };

  ThreadCreationFaults::enableEverywhere();
  ThreadCreationFaults::failNext(1);
  blocker.release->open();
  ASSERT_EQ(shared.wait_for(kTimeout), std::future_status::ready);
  ASSERT_TRUE(seen->destroyed.waitFor(kTimeout));
  EXPECT_FALSE(seen->readyAtDestruction) << "the future was ready before the captures were gone";
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(ran);
  EXPECT_KEL_THROW(shared.get(), kel::IOException, kStartFailure);
  pool.join();
}

// The id and the future are taken before the job is handed over, so that the add gives both
// even when the job is deleted before the add returns: reaped by the exit of another job,
// cancelled by setStopFlags() on another thread, or ended inside the add by a failed start
// while nothing of the pool runs (every fifth creation fails). Many tiny jobs, in rounds; a use
// of a deleted job shows under the sanitizers, and elsewhere as a future without a state.
TEST(BoostThreadPoolTaskTest, JobDeletedBeforeItsAddReturnsStillGivesItsIdAndFuture) {
  constexpr int kRounds = 40;
  constexpr int kJobs = 50;
  const ScopedThreadCreationFaults faults;
  ThreadCreationFaults::failEvery(5);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // No limit: jobs run and are reaped at once; a limit of 1: they queue for setStopFlags().
    BoostThreadPool pool(round % 2 == 0 ? 0 : 1, "Handover");
    std::atomic<int> added{0};
    ThreadCreationFaults::disableOnThisThread();
    std::thread stopper([&pool, &added] {
      while (added < kJobs / 2) {
        std::this_thread::yield();
      }
      pool.setStopFlags();
    });
    ThreadCreationFaults::enableOnThisThread();
    std::vector<kel::thread::Task<uint64_t>> tasks;
    for (int index = 0; index < kJobs; ++index) {
      try {
        tasks.push_back(
            pool.addPendingTask([](const ThreadView& p_view) { return p_view.getThreadId(); }));
      } catch (const kel::IllegalArgumentException&) {
        break;  // shutting down
      }
      ++added;
    }
    stopper.join();
    // Each add gave its own job's id, in order, and a future that tells the job's fate.
    for (size_t index = 0; index < tasks.size(); ++index) {
      SCOPED_TRACE(index);
      auto& task = tasks[index];
      if (index > 0) {
        EXPECT_EQ(task.id, tasks[index - 1].id + 1);
      }
      ASSERT_TRUE(task.result.valid());
      ASSERT_EQ(task.result.wait_for(kTimeout), std::future_status::ready);
      try {
        EXPECT_EQ(task.result.get(), task.id);
      } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
      } catch (const kel::IOException& e) {
        EXPECT_EQ(e.getMsg(), kStartFailure);
      }
    }
    pool.join();
  }
  EXPECT_GT(ThreadCreationFaults::injected(), 0u);
}

// A failed join of a finished thread (somebody else joined it) met by the add is kept the same
// way; the job itself was started and delivers.
TEST(BoostThreadPoolTaskTest, FailedJoinDuringTheAddIsKeptBesideTheIdAndTheFuture) {
  auto pool = std::make_unique<BoostThreadPool>(0, "Stolen");
  const auto [stolen, stolenRecord] = TestThread::create();
  pool->addPendingThread(stolen);
  ASSERT_TRUE(kel::test::eventually([&] { return pool->getFinishedThreadsTotal() == 1; }));
  ASSERT_EQ(pool->getRunningThreads(), 0u);  // its exit is over
  stolen->join();

  auto task = pool->addPendingTask([] { return 5; });
  ASSERT_NE(task.poolFailure, nullptr);
  EXPECT_KEL_THROW(std::rethrow_exception(task.poolFailure), kel::IllegalStateException,
                   "The thread has already been joined!");
  ASSERT_EQ(task.result.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(task.result.get(), 5);
  pool.reset();
  EXPECT_EQ(stolenRecord->destructions, 1);
}

}  // namespace
