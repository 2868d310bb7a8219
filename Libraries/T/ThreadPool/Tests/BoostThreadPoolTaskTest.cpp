// SPDX-License-Identifier: MIT
// Jobs given to the pool as callables (addPendingTask): their results and exceptions through
// the future, broken promises for jobs deleted unrun, cooperative stop through the view, and
// the queue, limit, ids, refusals and start failures they share with thread objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <ostream>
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

// The end of the last running work retries the start and fails: nothing of the pool runs now,
// so the pending job gets the failure in its future; the thread object queued with it stays
// queued, untried, and runs on the next start. The last to end is a thread object, whose exit
// fails to make a worker for the job first in line, or a job, whose worker fails to start the
// thread object first in line (and then waits idle: it could take the job, but the job has
// left the queue with the failure).
TEST(BoostThreadPoolTaskTest, FailedStartInTheLastEndEndsThePendingJobsWithThatFailure) {
  struct Case {
    const char* name;
    bool lastIsAJob;
  };
  for (const Case& c : {Case{"a thread object's exit", false}, Case{"a job's worker", true}}) {
    SCOPED_TRACE(c.name);
    const ScopedThreadCreationFaults faults;
    BoostThreadPool pool(1, "LastExit");
    const auto blockerRelease = std::make_shared<Gate>();
    std::future<bool> blockerResult;
    if (c.lastIsAJob) {
      auto blocker =
          pool.addPendingTask([blockerRelease] { return blockerRelease->waitFor(kTimeout); });
      blockerResult = std::move(blocker.result);
    } else {
      auto [blocker, blockerRecord] = TestThread::create({blockerRelease});
      pool.addPendingThread(blocker);
    }
    const auto [behind, behindRecord] = TestThread::create();
    if (c.lastIsAJob) {
      pool.addPendingThread(behind);
    }
    auto task = pool.addPendingTask([] { return 1; });
    if (!c.lastIsAJob) {
      pool.addPendingThread(behind);
    }
    EXPECT_EQ(task.poolFailure, nullptr);
    ASSERT_EQ(pool.getPendingThreads(), 2u);

    ThreadCreationFaults::enableEverywhere();
    ThreadCreationFaults::failNext(1);
    blockerRelease->open();
    ASSERT_EQ(task.result.wait_for(kTimeout), std::future_status::ready);
    expectStartFailure(task.result, nullptr);
    EXPECT_EQ(ThreadCreationFaults::injectedElsewhere(), 1u);
    ASSERT_TRUE(kel::test::eventually([&] { return pool.getRunningThreads() == 0; }));
    EXPECT_EQ(pool.getPendingThreads(), 1u);
    EXPECT_EQ(behindRecord->runs, 0);
    if (blockerResult.valid()) {
      EXPECT_TRUE(blockerResult.get());
    }

    pool.join();
    EXPECT_EQ(behindRecord->runs, 1);
    EXPECT_EQ(pool.getFinishedThreadsTotal(), 2u);
  }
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

// --- workers --------------------------------------------------------------------------------

using kel::test::eventually;
using kel::test::processThreads;
using kel::test::processThreadsAtRest;
using kel::test::TestJob;

// An idle time that no test reaches.
constexpr std::chrono::hours kLongIdleTime{1};

void expectCounts(const BoostThreadPool& p_pool, size_t p_pending, size_t p_running,
                  uint64_t p_finishedTotal) {
  EXPECT_EQ(p_pool.getPendingThreads(), p_pending);
  EXPECT_EQ(p_pool.getRunningThreads(), p_running);
  EXPECT_EQ(p_pool.getFinishedThreadsTotal(), p_finishedTotal);
}

// Whether the process comes to have p_before + p_ofThePool threads, within p_timeout; the
// threads that end leave the list a moment later.
bool poolThreadsBecome(size_t p_before, size_t p_ofThePool, milliseconds p_timeout = kTimeout) {
  return eventually([&] { return processThreads() == p_before + p_ofThePool; }, p_timeout);
}

// A job or a thread object held until its release, seen from the test.
struct HeldWork {
  std::shared_ptr<ThreadRecord> record;
  std::shared_ptr<Gate> release;
  uint64_t id = 0;
  std::future<bool> result;  // a job's: whether its stop flag ended it
};

HeldWork addHeldJob(BoostThreadPool& p_pool) {
  HeldWork work{std::make_shared<ThreadRecord>(), std::make_shared<Gate>(), 0, {}};
  kel::test::TestThreadOptions options;
  options.release = work.release;
  auto task = p_pool.addPendingTask(TestJob(work.record, options));
  EXPECT_EQ(task.poolFailure, nullptr);
  work.id = task.id;
  work.record->threadId = task.id;
  work.result = std::move(task.result);
  return work;
}

// A job ('J') or a thread object ('T').
HeldWork addHeld(BoostThreadPool& p_pool, char p_kind) {
  if (p_kind == 'J') {
    return addHeldJob(p_pool);
  }
  const Held object = held();
  p_pool.addPendingThread(object.thread);
  return HeldWork{object.record, object.release, object.id(), {}};
}

// The pool's counts as a job saw them once released, and the thread it ran on.
struct Seen {
  size_t pending = 0;
  size_t running = 0;
  uint64_t finished = 0;
  std::thread::id thread;
};

auto countingJob(const BoostThreadPool& p_pool, const std::shared_ptr<Gate>& p_release) {
  return [&p_pool, p_release] {
    EXPECT_TRUE(p_release->waitFor(kTimeout));
    return Seen{p_pool.getPendingThreads(), p_pool.getRunningThreads(),
                p_pool.getFinishedThreadsTotal(), std::this_thread::get_id()};
  };
}

// A job is pending until a worker takes it, running while its callable runs and counted
// finished after its future is ready; a thread object between two jobs counts as it always
// did; an idle worker counts as none of them, and the job after it runs on it.
TEST(BoostThreadPoolWorkerTest, CountsTellJobsAndThreadObjectsAndNoIdleWorker) {
  const size_t before = processThreadsAtRest();
  BoostThreadPool pool(1, "Counts");
  pool.setIdleTime(kLongIdleTime);
  const auto firstRelease = std::make_shared<Gate>();
  auto first = pool.addPendingTask(countingJob(pool, firstRelease));
  const Held object = held();
  pool.addPendingThread(object.thread);
  const auto lastRelease = std::make_shared<Gate>();
  auto last = pool.addPendingTask(countingJob(pool, lastRelease));
  expectCounts(pool, 2, 1, 0);
  EXPECT_FALSE(isReady(first.result));
  EXPECT_FALSE(isReady(last.result));

  // The first job's worker starts the thread object on a thread of its own, then waits idle.
  firstRelease->open();
  ASSERT_EQ(first.result.wait_for(kTimeout), std::future_status::ready);
  const Seen firstSeen = first.result.get();
  EXPECT_EQ(firstSeen.pending, 2u);
  EXPECT_EQ(firstSeen.running, 1u);
  EXPECT_EQ(firstSeen.finished, 0u);
  ASSERT_TRUE(object.record->started.waitFor(kTimeout));
  ASSERT_TRUE(eventually([&] { return pool.getFinishedThreadsTotal() == 1; }));
  expectCounts(pool, 1, 1, 1);
  EXPECT_TRUE(poolThreadsBecome(before, 2)) << processThreads() - before << " threads";

  // The thread object's exit hands the last job to the idle worker.
  object.release->open();
  lastRelease->open();
  ASSERT_EQ(last.result.wait_for(kTimeout), std::future_status::ready);
  const Seen lastSeen = last.result.get();
  EXPECT_EQ(lastSeen.pending, 0u);
  EXPECT_EQ(lastSeen.running, 1u);
  EXPECT_EQ(lastSeen.finished, 2u);
  EXPECT_EQ(lastSeen.thread, firstSeen.thread);
  ASSERT_TRUE(eventually([&] { return pool.getFinishedThreadsTotal() == 3; }));
  expectCounts(pool, 0, 0, 3);
  // The worker waits idle, counted nowhere.
  EXPECT_TRUE(poolThreadsBecome(before, 1)) << processThreads() - before << " threads";
  EXPECT_EQ(object.record->destructions, 1);
}

// Six pieces of work, three running under a limit of 3, which is lowered to 1 and raised to 3
// again: each kind of work holds a slot alike, and neither a finishing worker nor an idle one
// takes a job beyond the limit in force.
struct LimitCase {
  const char* name;
  const char* kinds;  // J: a job, T: a thread object
};

void PrintTo(const LimitCase& p_case, std::ostream* p_out) { *p_out << p_case.name; }

constexpr LimitCase kLimitCases[] = {
    {"jobs", "JJJJJJ"},
    {"thread objects", "TTTTTT"},
    {"jobs and thread objects in turn", "JTJTJT"},
    {"thread objects running, jobs waiting", "TTTJJJ"},
    {"jobs running, thread objects waiting", "JJJTTT"},
};

class BoostThreadPoolWorkerLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(BoostThreadPoolWorkerLimitTest, LimitBoundsJobsAndThreadObjectsTogetherAsItChanges) {
  BoostThreadPool pool(3, "Limit");
  pool.setIdleTime(kLongIdleTime);
  std::vector<HeldWork> work;
  for (const char* kind = GetParam().kinds; *kind != '\0'; ++kind) {
    work.push_back(addHeld(pool, *kind));
  }
  for (size_t index = 0; index < 3; ++index) {
    ASSERT_TRUE(work[index].record->started.waitFor(kTimeout)) << index;
  }
  expectCounts(pool, 3, 3, 0);

  pool.setMaximumRunningThreads(1);
  for (uint64_t ended = 1; ended <= 2; ++ended) {
    SCOPED_TRACE(ended);
    work[ended - 1].release->open();
    ASSERT_TRUE(eventually([&] { return pool.getFinishedThreadsTotal() == ended; }));
    expectCounts(pool, 3, 3 - ended, ended);
  }
  // Below the limit at last: one starts.
  work[2].release->open();
  ASSERT_TRUE(work[3].record->started.waitFor(kTimeout));
  ASSERT_TRUE(eventually([&] { return pool.getFinishedThreadsTotal() == 3; }));
  expectCounts(pool, 2, 1, 3);
  EXPECT_EQ(work[4].record->runs, 0);
  EXPECT_EQ(work[5].record->runs, 0);

  // Raised: the rest start inside the call.
  pool.setMaximumRunningThreads(3);
  expectCounts(pool, 0, 3, 3);
  for (HeldWork& piece : work) {
    piece.release->open();
  }
  pool.join();
  expectCounts(pool, 0, 0, 6);
  for (size_t index = 0; index < work.size(); ++index) {
    EXPECT_EQ(work[index].record->runs, 1) << index;
    EXPECT_EQ(work[index].record->destructions, 1) << index;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BoostThreadPoolWorkerLimitTest, testing::ValuesIn(kLimitCases),
                         kel::test::CaseName());

// Four jobs run at once and end; their workers wait idle, no more of them than the limit in
// force when they end or the limit set afterwards (none: all four). The next job takes one of
// them and creates no thread.
struct IdleCase {
  const char* name;
  size_t limit;              // while the four start: none, or 4
  size_t limitWhileRunning;  // set before they end
  size_t limitWhenIdle;      // set once they have ended
  size_t idle;               // the workers left waiting
};

void PrintTo(const IdleCase& p_case, std::ostream* p_out) { *p_out << p_case.name; }

constexpr IdleCase kIdleCases[] = {
    {"no limit", 0, 0, 0, 4},
    {"a limit of 4", 4, 4, 4, 4},
    {"limit lowered while the jobs run", 4, 2, 2, 2},
    {"limit lowered while the workers wait", 4, 4, 1, 1},
    {"limit set where there was none", 0, 0, 2, 2},
    {"limit removed while the workers wait", 4, 4, 0, 4},
    {"limit raised while the workers wait", 4, 1, 3, 1},
};

class BoostThreadPoolIdleWorkersTest : public testing::TestWithParam<IdleCase> {};

TEST_P(BoostThreadPoolIdleWorkersTest, IdleWorkersNeverOutnumberTheLimit) {
  const IdleCase& c = GetParam();
  const size_t before = processThreadsAtRest();
  BoostThreadPool pool(c.limit, "Idle");
  pool.setIdleTime(kLongIdleTime);
  std::vector<HeldWork> jobs;
  for (int index = 0; index < 4; ++index) {
    jobs.push_back(addHeldJob(pool));
  }
  for (HeldWork& job : jobs) {
    ASSERT_TRUE(job.record->started.waitFor(kTimeout));
  }
  ASSERT_TRUE(poolThreadsBecome(before, 4));
  pool.setMaximumRunningThreads(c.limitWhileRunning);
  for (HeldWork& job : jobs) {
    job.release->open();
  }
  ASSERT_TRUE(eventually([&] { return pool.getFinishedThreadsTotal() == 4; }));
  expectCounts(pool, 0, 0, 4);
  pool.setMaximumRunningThreads(c.limitWhenIdle);
  EXPECT_TRUE(poolThreadsBecome(before, c.idle))
      << processThreads() - before << " threads of the pool, " << c.idle << " expected";

  const uint64_t creations = ThreadCreationFaults::creations();
  auto next = pool.addPendingTask([] { return 1; });
  EXPECT_EQ(next.result.get(), 1);
  EXPECT_EQ(ThreadCreationFaults::creations(), creations);
  EXPECT_TRUE(poolThreadsBecome(before, c.idle));
}

INSTANTIATE_TEST_SUITE_P(Limits, BoostThreadPoolIdleWorkersTest, testing::ValuesIn(kIdleCases),
                         kel::test::CaseName());

// A job's stop flag is its own: setStopFlag(id) cancels a pending job and stops a running one,
// and the job that runs next on the same worker starts with its flag clear.
TEST(BoostThreadPoolWorkerTest, SetStopFlagReachesOnlyTheJobItNames) {
  BoostThreadPool pool(1, "StopById");
  pool.setIdleTime(kLongIdleTime);
  HeldWork running = addHeldJob(pool);
  ASSERT_TRUE(running.record->started.waitFor(kTimeout));
  HeldWork next = addHeldJob(pool);
  HeldWork cancelled = addHeldJob(pool);
  expectCounts(pool, 2, 1, 0);

  pool.setStopFlag(cancelled.id);
  ASSERT_TRUE(isReady(cancelled.result));
  try {
    cancelled.result.get();
    ADD_FAILURE() << "get() returned";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
  EXPECT_EQ(cancelled.record->runs, 0);
  EXPECT_EQ(cancelled.record->destructions, 1);
  expectCounts(pool, 1, 1, 0);

  pool.setStopFlag(running.id);
  ASSERT_EQ(running.result.wait_for(kTimeout), std::future_status::ready);
  EXPECT_TRUE(running.result.get());
  // The next job runs on the same worker and is not stopped: its body polls its flag every
  // millisecond, and would have returned at once.
  ASSERT_TRUE(next.record->started.waitFor(kTimeout));
  EXPECT_EQ(next.record->creationNumber, running.record->creationNumber);
  EXPECT_FALSE(next.record->finished.waitFor(milliseconds(50)));
  next.release->open();
  ASSERT_EQ(next.result.wait_for(kTimeout), std::future_status::ready);
  EXPECT_FALSE(next.result.get());
  EXPECT_FALSE(next.record->sawStopFlag);
  pool.join();
  EXPECT_EQ(pool.getFinishedThreadsTotal(), 2u);
}

// join(id) of a job returns once that job has ended, while its worker goes on with the next.
TEST(BoostThreadPoolWorkerTest, JoinByIdWaitsForThatJobNotForItsWorker) {
  BoostThreadPool pool(1, "JoinJob");
  pool.setIdleTime(kLongIdleTime);
  HeldWork first = addHeldJob(pool);
  HeldWork second = addHeldJob(pool);
  ASSERT_TRUE(first.record->started.waitFor(kTimeout));
  auto joined = std::async(std::launch::async, [&pool, &first] { pool.join(first.id); });
  first.release->open();
  ASSERT_EQ(joined.wait_for(kTimeout), std::future_status::ready);
  joined.get();
  EXPECT_TRUE(isReady(first.result));
  // The worker runs the second job, which is still held.
  ASSERT_TRUE(second.record->started.waitFor(kTimeout));
  EXPECT_EQ(second.record->creationNumber, first.record->creationNumber);
  EXPECT_EQ(second.record->finishes, 0);
  EXPECT_FALSE(isReady(second.result));
  expectCounts(pool, 0, 1, 1);
  second.release->open();
  pool.join(second.id);
  EXPECT_TRUE(isReady(second.result));
  expectCounts(pool, 0, 0, 2);
}

// However a job ends, its worker runs the next job: on the same thread, creating none, with
// the next job's own id and a clear stop flag.
struct EndCase {
  const char* name;
  // The first job's body; stopped: whether the test stops it by its id.
  int (*body)(const ThreadView&);
  bool stopped;
  const char* failure;  // what get() throws: a kind's name, or null for the value 7
};

void PrintTo(const EndCase& p_case, std::ostream* p_out) { *p_out << p_case.name; }

const EndCase kEndCases[] = {
    {"returns", [](const ThreadView&) { return 7; }, false, nullptr},
    {"throws a kel kind",
     [](const ThreadView&) -> int { throw kel::IllegalStateException("job", "job.cpp", 1); }, false,
     "kel::IllegalStateException"},
    {"throws a standard exception",
     [](const ThreadView&) -> int { throw std::runtime_error("job"); }, false, "runtime_error"},
    {"throws something that is no exception", [](const ThreadView&) -> int { throw 7; }, false,
     "int"},
    {"ends by its stop flag",
     [](const ThreadView& p_view) {
       EXPECT_TRUE(eventually([&p_view] { return p_view.getStopFlag(); }));
       return 7;
     },
     true, nullptr},
};

class BoostThreadPoolJobEndTest : public testing::TestWithParam<EndCase> {};

TEST_P(BoostThreadPoolJobEndTest, WorkerRunsTheNextJobHoweverAJobEnds) {
  const EndCase& c = GetParam();
  struct Ran {
    std::thread::id thread;
    uint64_t viewId;
    bool stopFlag;
  };
  BoostThreadPool pool(1, "JobEnds");
  pool.setIdleTime(kLongIdleTime);
  Gate started;
  std::thread::id firstThread;
  uint64_t firstViewId = 0;
  auto first = pool.addPendingTask([&](const ThreadView& p_view) {
    firstThread = std::this_thread::get_id();
    firstViewId = p_view.getThreadId();
    started.open();
    return c.body(p_view);
  });
  auto second = pool.addPendingTask([](const ThreadView& p_view) {
    return Ran{std::this_thread::get_id(), p_view.getThreadId(), p_view.getStopFlag()};
  });
  ASSERT_TRUE(started.waitFor(kTimeout));
  const uint64_t creations = ThreadCreationFaults::creations();
  if (c.stopped) {
    pool.setStopFlag(first.id);
  }
  ASSERT_EQ(first.result.wait_for(kTimeout), std::future_status::ready);
  if (c.failure == nullptr) {
    EXPECT_EQ(first.result.get(), 7);
  } else {
    try {
      first.result.get();
      ADD_FAILURE() << "get() returned";
    } catch (const kel::Exception& e) {
      EXPECT_STREQ(e.what(), c.failure);
    } catch (const std::runtime_error&) {
      EXPECT_STREQ("runtime_error", c.failure);
    } catch (int) {
      EXPECT_STREQ("int", c.failure);
    }
  }
  const Ran ran = second.result.get();
  EXPECT_EQ(ran.thread, firstThread);
  EXPECT_EQ(firstViewId, first.id);
  EXPECT_EQ(ran.viewId, second.id);
  EXPECT_NE(ran.viewId, firstViewId);
  EXPECT_FALSE(ran.stopFlag);
  EXPECT_EQ(ThreadCreationFaults::creations(), creations);
  pool.join();
  EXPECT_EQ(pool.getFinishedThreadsTotal(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Ends, BoostThreadPoolJobEndTest, testing::ValuesIn(kEndCases),
                         kel::test::CaseName());

thread_local int t_leftByAJob = 0;

// What a job leaves in a thread_local variable is seen by the next job on its worker, whether
// the worker takes that job as it finishes or is handed it while it waits idle.
TEST(BoostThreadPoolWorkerTest, ThreadLocalLeftByAJobIsSeenByTheNextJobOnItsWorker) {
  BoostThreadPool pool(1, "ThreadLocal");
  pool.setIdleTime(kLongIdleTime);
  Gate release;
  auto first = pool.addPendingTask([&release] {
    t_leftByAJob = 42;
    EXPECT_TRUE(release.waitFor(kTimeout));
    return std::this_thread::get_id();
  });
  auto taken = pool.addPendingTask([] {
    const int seen = t_leftByAJob;
    t_leftByAJob = 43;
    return std::make_pair(seen, std::this_thread::get_id());
  });
  release.open();
  const std::thread::id worker = first.result.get();
  const auto [seenByTaken, takenOn] = taken.result.get();
  EXPECT_EQ(seenByTaken, 42);
  EXPECT_EQ(takenOn, worker);
  ASSERT_TRUE(eventually([&] { return pool.getRunningThreads() == 0; }));
  auto handed =
      pool.addPendingTask([] { return std::make_pair(t_leftByAJob, std::this_thread::get_id()); });
  const auto [seenByHanded, handedOn] = handed.result.get();
  EXPECT_EQ(seenByHanded, 43);
  EXPECT_EQ(handedOn, worker);
  EXPECT_EQ(t_leftByAJob, 0);  // the test's own thread has its own
  pool.join();
}

// A worker runs with the pool's stack size in force when it was made, and takes no job once
// the pool's size differs: the job starts on a new worker of the new size, whether the old
// one waited idle or was finishing the job before; the old one ends.
struct StackCase {
  const char* name;
  bool oldWorkerIdle;  // else: it finishes the job before when the size has changed
};

void PrintTo(const StackCase& p_case, std::ostream* p_out) { *p_out << p_case.name; }

constexpr StackCase kStackCases[] = {{"an idle worker", true},
                                     {"the worker that finishes the job before", false}};

class BoostThreadPoolWorkerStackTest : public testing::TestWithParam<StackCase> {};

TEST_P(BoostThreadPoolWorkerStackTest, JobRunsOnlyOnAWorkerOfTheStackSizeInForce) {
  // A thread may run on a cached stack of up to four times the size it asked for (glibc); the
  // sizes are apart by more than that.
  constexpr size_t kOldSize = 192 * 1024;
  constexpr size_t kNewSize = 1024 * 1024;
  const size_t before = processThreadsAtRest();
  BoostThreadPool pool(1, "Stacks");
  pool.setIdleTime(kLongIdleTime);
  pool.setThreadStackSize(kOldSize);
  Gate release;
  auto first = pool.addPendingTask([&release] {
    EXPECT_TRUE(release.waitFor(kTimeout));
    return kel::test::ownStackSize();
  });
  if (GetParam().oldWorkerIdle) {
    release.open();
    ASSERT_EQ(first.result.wait_for(kTimeout), std::future_status::ready);
    ASSERT_TRUE(eventually([&] { return pool.getRunningThreads() == 0; }));
    ASSERT_TRUE(poolThreadsBecome(before, 1));
  }
  pool.setThreadStackSize(kNewSize);
  auto second = pool.addPendingTask([] { return kel::test::ownStackSize(); });
  release.open();
  const size_t firstStack = first.result.get();
  EXPECT_GE(firstStack, kOldSize);
  EXPECT_LE(firstStack, 4 * kOldSize);
  const size_t secondStack = second.result.get();
  EXPECT_GE(secondStack, kNewSize);
  EXPECT_LE(secondStack, 4 * kNewSize);
  // The old worker has ended; the new one waits idle.
  ASSERT_TRUE(eventually([&] { return pool.getRunningThreads() == 0; }));
  EXPECT_TRUE(poolThreadsBecome(before, 1)) << processThreads() - before << " threads";
  pool.join();
}

INSTANTIATE_TEST_SUITE_P(OldWorker, BoostThreadPoolWorkerStackTest, testing::ValuesIn(kStackCases),
                         kel::test::CaseName());

// --- the idle time ----------------------------------------------------------------------------

// "At once" for what must not wait out an idle time: far below the hour the workers would
// wait and the default idle time, and generous for a loaded machine.
constexpr milliseconds kAtOnce{5000};

static_assert(BoostThreadPool::kDefaultIdleTime == std::chrono::seconds(10));

struct IdleTimeCase {
  const char* name;
  std::function<void(BoostThreadPool&)> set;
  std::chrono::microseconds kept;
};

void PrintTo(const IdleTimeCase& p_case, std::ostream* p_out) { *p_out << p_case.name; }

const IdleTimeCase kIdleTimeCases[] = {
    {"zero", [](BoostThreadPool& p_pool) { p_pool.setIdleTime(std::chrono::seconds(0)); },
     std::chrono::microseconds(0)},
    {"one nanosecond",
     [](BoostThreadPool& p_pool) { p_pool.setIdleTime(std::chrono::nanoseconds(1)); },
     std::chrono::microseconds(1)},
    {"1.5 microseconds",
     [](BoostThreadPool& p_pool) { p_pool.setIdleTime(std::chrono::nanoseconds(1500)); },
     std::chrono::microseconds(2)},
    {"250 milliseconds", [](BoostThreadPool& p_pool) { p_pool.setIdleTime(milliseconds(250)); },
     std::chrono::microseconds(250000)},
    {"half a second as a double",
     [](BoostThreadPool& p_pool) { p_pool.setIdleTime(std::chrono::duration<double>(0.5)); },
     std::chrono::microseconds(500000)},
    {"a nanosecond as a double",
     [](BoostThreadPool& p_pool) {
       p_pool.setIdleTime(std::chrono::duration<double, std::nano>(1));
     },
     std::chrono::microseconds(1)},
    {"a day", [](BoostThreadPool& p_pool) { p_pool.setIdleTime(std::chrono::hours(24)); },
     std::chrono::hours(24)},
};

class BoostThreadPoolIdleTimeTest : public testing::TestWithParam<IdleTimeCase> {};

// The idle time is 10 s until it is set, and then what was set, rounded up to whole
// microseconds; also on a pool that has run jobs.
TEST_P(BoostThreadPoolIdleTimeTest, IdleTimeIsKeptAsSetRoundedUpToWholeMicroseconds) {
  for (const bool ranAJob : {false, true}) {
    SCOPED_TRACE(ranAJob ? "after a job" : "on a new pool");
    BoostThreadPool pool(0, "IdleTime");
    EXPECT_EQ(pool.getIdleTime(), BoostThreadPool::kDefaultIdleTime);
    if (ranAJob) {
      EXPECT_EQ(pool.addPendingTask([] { return 1; }).result.get(), 1);
      EXPECT_EQ(pool.getIdleTime(), BoostThreadPool::kDefaultIdleTime);
    }
    GetParam().set(pool);
    EXPECT_EQ(pool.getIdleTime(), GetParam().kept);
  }
}

INSTANTIATE_TEST_SUITE_P(Values, BoostThreadPoolIdleTimeTest, testing::ValuesIn(kIdleTimeCases),
                         kel::test::CaseName());

const char kSpecial[] = "Special values are not allowed as idle time!";
const char kNegative[] = "Negative values are not allowed as idle time!";
const char kOutOfRange[] = "Out-of-range values are not allowed as idle time!";

// Refused in this order: NaN and the infinities, then negative values, then values beyond the
// range of boost::posix_time; the idle time stays as it was.
TEST(BoostThreadPoolIdleTimeTest, RefusedIdleTimeLeavesItAsItWas) {
  using Seconds = std::chrono::duration<double>;
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    std::function<void(BoostThreadPool&)> set;
    const char* message;
  } cases[] = {
      {"NaN", [](BoostThreadPool& p) { p.setIdleTime(Seconds(std::nan(""))); }, kSpecial},
      {"infinity", [inf](BoostThreadPool& p) { p.setIdleTime(Seconds(inf)); }, kSpecial},
      {"minus infinity", [inf](BoostThreadPool& p) { p.setIdleTime(Seconds(-inf)); }, kSpecial},
      {"-1 ns", [](BoostThreadPool& p) { p.setIdleTime(std::chrono::nanoseconds(-1)); }, kNegative},
      {"-1 h", [](BoostThreadPool& p) { p.setIdleTime(std::chrono::hours(-1)); }, kNegative},
      {"hours::min()", [](BoostThreadPool& p) { p.setIdleTime(std::chrono::hours::min()); },
       kNegative},
      {"-1e300 s", [](BoostThreadPool& p) { p.setIdleTime(Seconds(-1e300)); }, kNegative},
      {"hours::max()", [](BoostThreadPool& p) { p.setIdleTime(std::chrono::hours::max()); },
       kOutOfRange},
      {"1e300 s", [](BoostThreadPool& p) { p.setIdleTime(Seconds(1e300)); }, kOutOfRange},
      {"double's largest",
       [](BoostThreadPool& p) { p.setIdleTime(Seconds(std::numeric_limits<double>::max())); },
       kOutOfRange},
  };
  BoostThreadPool pool(0, "IdleTime");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_KEL_THROW(c.set(pool), kel::IllegalArgumentException, c.message);
    EXPECT_EQ(pool.getIdleTime(), BoostThreadPool::kDefaultIdleTime);
  }
  pool.setIdleTime(milliseconds(250));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_KEL_THROW(c.set(pool), kel::IllegalArgumentException, c.message);
    EXPECT_EQ(pool.getIdleTime(), milliseconds(250));
  }
}

// With an idle time of 0 a worker ends as soon as it has no job to take, far sooner than
// the default idle time; the next job gets a new worker.
TEST(BoostThreadPoolIdleTimeTest, IdleTimeZeroEndsAWorkerAsSoonAsItHasNothingToDo) {
  const size_t before = processThreadsAtRest();
  BoostThreadPool pool(0, "NoIdle");
  pool.setIdleTime(std::chrono::seconds(0));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const uint64_t creations = ThreadCreationFaults::creations();
    EXPECT_EQ(pool.addPendingTask([] { return 1; }).result.get(), 1);
    EXPECT_EQ(ThreadCreationFaults::creations(), creations + 1);
    EXPECT_TRUE(poolThreadsBecome(before, 0, kAtOnce))
        << processThreads() - before << " threads of the pool";
  }
}

// A shorter idle time applies to the workers that wait already: those that have waited longer
// end at once.
TEST(BoostThreadPoolIdleTimeTest, ShorterIdleTimeEndsTheWorkersThatWaitAlready) {
  const size_t before = processThreadsAtRest();
  BoostThreadPool pool(0, "Shorter");
  pool.setIdleTime(kLongIdleTime);
  std::vector<HeldWork> jobs;
  for (int index = 0; index < 2; ++index) {
    jobs.push_back(addHeldJob(pool));
  }
  for (HeldWork& job : jobs) {
    ASSERT_TRUE(job.record->started.waitFor(kTimeout));
    job.release->open();
  }
  ASSERT_TRUE(eventually([&] { return pool.getFinishedThreadsTotal() == 2; }));
  ASSERT_EQ(pool.getRunningThreads(), 0u);
  // Both wait idle, under the hour.
  ASSERT_TRUE(poolThreadsBecome(before, 2));
  pool.setIdleTime(milliseconds(1));
  EXPECT_TRUE(poolThreadsBecome(before, 0, kAtOnce))
      << processThreads() - before << " threads of the pool";
}

// A worker waits its idle time before it ends: it ends no sooner than the idle time after its
// job was added (seen with half of it as slop), and then soon.
TEST(BoostThreadPoolIdleTimeTest, WorkerWaitsItsIdleTimeBeforeItEnds) {
  constexpr milliseconds kIdleTime{300};
  const size_t before = processThreadsAtRest();
  BoostThreadPool pool(0, "Waits");
  pool.setIdleTime(kIdleTime);
  const auto added = std::chrono::steady_clock::now();
  EXPECT_EQ(pool.addPendingTask([] { return 1; }).result.get(), 1);
  ASSERT_TRUE(poolThreadsBecome(before, 0, kIdleTime + kAtOnce));
  EXPECT_GE(std::chrono::steady_clock::now() - added, kIdleTime / 2);
}

// join(), setStopFlags() and the destructor end the idle workers and wait out no idle time:
// with an hour's idle time they are done at once, and no thread of the pool is left (after
// setStopFlags(), soon).
enum class Shutdown { Join, SetStopFlags, Destructor };

struct ShutdownCase {
  const char* name;
  Shutdown shutdown;
};

void PrintTo(const ShutdownCase& p_case, std::ostream* p_out) { *p_out << p_case.name; }

constexpr ShutdownCase kShutdownCases[] = {{"join()", Shutdown::Join},
                                           {"setStopFlags()", Shutdown::SetStopFlags},
                                           {"the destructor", Shutdown::Destructor}};

class BoostThreadPoolShutdownTest : public testing::TestWithParam<ShutdownCase> {};

TEST_P(BoostThreadPoolShutdownTest, ShutdownEndsTheIdleWorkersWithoutWaitingOutTheIdleTime) {
  const size_t before = processThreadsAtRest();
  auto pool = std::make_unique<BoostThreadPool>(0, "Shutdown");
  pool->setIdleTime(kLongIdleTime);
  std::vector<HeldWork> jobs;
  for (int index = 0; index < 3; ++index) {
    jobs.push_back(addHeldJob(*pool));
  }
  for (HeldWork& job : jobs) {
    ASSERT_TRUE(job.record->started.waitFor(kTimeout));
    job.release->open();
  }
  ASSERT_TRUE(eventually([&] { return pool->getFinishedThreadsTotal() == 3; }));
  ASSERT_EQ(pool->getRunningThreads(), 0u);
  ASSERT_TRUE(poolThreadsBecome(before, 3));

  const auto start = std::chrono::steady_clock::now();
  switch (GetParam().shutdown) {
    case Shutdown::Join:
      pool->join();
      break;
    case Shutdown::SetStopFlags:
      pool->setStopFlags();
      break;
    case Shutdown::Destructor:
      pool.reset();
      break;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
  EXPECT_TRUE(poolThreadsBecome(before, 0, kAtOnce))
      << processThreads() - before << " threads of the pool";
  if (pool) {
    EXPECT_KEL_THROW(static_cast<void>(pool->addPendingTask([] {})), kel::IllegalArgumentException,
                     "Thread pool Shutdown is shutting down. No new threads can be added!");
  }
}

INSTANTIATE_TEST_SUITE_P(Shutdowns, BoostThreadPoolShutdownTest, testing::ValuesIn(kShutdownCases),
                         kel::test::CaseName());

// The destructor of a busy pool (thread objects and jobs running, work pending, workers idle)
// leaves no thread of the pool in the process.
TEST(BoostThreadPoolWorkerTest, DestructorLeavesNoThreadOfThePool) {
  const size_t before = processThreadsAtRest();
  auto pool = std::make_unique<BoostThreadPool>(0, "Busy");
  pool->setIdleTime(kLongIdleTime);
  std::vector<HeldWork> idle;
  for (int index = 0; index < 2; ++index) {
    idle.push_back(addHeldJob(*pool));
  }
  for (HeldWork& job : idle) {
    ASSERT_TRUE(job.record->started.waitFor(kTimeout));
    job.release->open();
  }
  ASSERT_TRUE(eventually([&] { return pool->getFinishedThreadsTotal() == 2; }));
  std::vector<HeldWork> running;
  for (const char kind : {'J', 'T', 'J', 'T', 'J'}) {
    running.push_back(addHeld(*pool, kind));
  }
  for (HeldWork& work : running) {
    ASSERT_TRUE(work.record->started.waitFor(kTimeout));
  }
  pool->setMaximumRunningThreads(5);
  std::vector<HeldWork> pending;
  for (const char kind : {'J', 'T'}) {
    pending.push_back(addHeld(*pool, kind));
  }
  // Two of the jobs took the idle workers.
  ASSERT_TRUE(poolThreadsBecome(before, 5));
  expectCounts(*pool, 2, 5, 2);

  pool.reset();
  EXPECT_TRUE(poolThreadsBecome(before, 0, kAtOnce))
      << processThreads() - before << " threads of the pool";
  for (HeldWork& work : running) {
    EXPECT_TRUE(work.record->sawStopFlag);
    EXPECT_EQ(work.record->destructions, 1);
  }
  for (HeldWork& work : pending) {
    EXPECT_EQ(work.record->runs, 0);
    EXPECT_EQ(work.record->destructions, 1);
  }
}

}  // namespace
