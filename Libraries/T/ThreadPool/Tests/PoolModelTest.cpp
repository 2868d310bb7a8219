// SPDX-License-Identifier: MIT
// Random sequences of pool operations, each applied to a real pool and to a small reference
// model of its three collections, its idle workers, its counters and the thread-creation fault
// injector. The pool is handed thread objects and callable jobs alike. After every step, once
// the pool has come to rest, the pool's counters, the threads of the process (one for each
// running thread object or job, one for each idle worker) and what became of every thread
// object and job (ran or not, destroyed once or not at all, a job's future ready or not) must
// match the model, and at the end every job's future holds what the model says: whether its
// stop flag ended it, or a broken promise for a job deleted unrun.
//
// Jobs run on workers: a job started while a worker waits idle takes that worker and creates
// no thread (so no injected failure can hit it); a worker whose job ends takes the next
// pending job itself, and with none to take waits idle, unless the idle time is 0, the pool is
// shutting down or as many workers as the limit already wait. Each sequence runs with an idle
// time of 0 or of an hour, so that no worker reaches its idle time by itself while a sequence
// runs; a step that lets the idle workers expire sets a short idle time and waits until they
// have ended before it sets the sequence's own again.
//
// The pool is only ever asked to do things whose outcome does not depend on scheduling:
// at most one thread body ends per step, and the test waits until that thread has gone
// through its exit (the finished total says so) and until the threads that end have ended
// before it looks. Thread creation may fail on the test thread only, so every start the model
// has to predict is one the test thread makes.
//
// KEL_MODEL_SEED repeats a run; KEL_MODEL_SEQUENCES sets the number of sequences per fault mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Environment.hpp"
#include "TestThread.hpp"
#include "ThreadCreationFaults.hpp"
#include "kel/thread/BoostThreadPool.hpp"

namespace {

using kel::test::Gate;
using kel::test::kStartFailure;
using kel::test::TestJob;
using kel::test::TestThread;
using kel::test::ThreadCreationFaults;
using kel::test::ThreadRecord;

const std::chrono::milliseconds kSettleTimeout = std::chrono::seconds(60);
// An idle time that no sequence reaches; and the one that lets the idle workers expire.
constexpr std::chrono::hours kLongIdleTime{1};
constexpr std::chrono::microseconds kExpiringIdleTime{100};
const char kShutdownMessage[] = "Thread pool Model is shutting down. No new threads can be added!";

uint64_t baseSeed() {
  static const uint64_t seed =
      kel::test::environmentNumber<uint64_t>("KEL_MODEL_SEED").value_or(std::random_device{}());
  return seed;
}

// The injector's rule, replayed: failNext(n) fails the next n eligible creations, and
// failEvery(n) every n-th eligible creation counted from the call.
struct InjectorModel {
  uint64_t attempts = 0;
  uint64_t failNext = 0;
  uint64_t failEvery = 0;

  bool nextCreationFails() {
    ++attempts;
    if (failNext > 0) {
      --failNext;
      return true;
    }
    return failEvery != 0 && attempts % failEvery == 0;
  }
};

// One thread object or job handed to the pool, as the test sees it.
struct Object {
  std::shared_ptr<ThreadRecord> record;
  std::shared_ptr<Gate> release;
  bool job = false;          // a callable (a TestJob), else a TestThread
  std::future<bool> result;  // a job's, once the pool accepted it
  bool ran = false;
  bool destroyed = false;
  bool stopped = false;    // ended by its stop flag, not by its release
  bool abandoned = false;  // a job whose future holds a failed start

  // A job's record counts its callable's destruction, which comes as soon as its body has
  // returned, or with the job when it is deleted unrun.
  int expectedDestructions(bool p_hasFinished) const {
    return destroyed || (job && p_hasFinished) ? 1 : 0;
  }
};

enum class Outcome { kOk, kStartFailed, kRefused };

// The pool as the model sees it: indexes into the test's objects. A job in running has a
// worker of its own; idle counts the workers that wait for a job.
struct PoolModel {
  std::vector<Object>* objects;
  std::deque<size_t> pending;
  std::set<size_t> running;
  std::deque<size_t> finished;  // thread objects only: a job's worker deletes it
  uint64_t finishedTotal = 0;
  size_t limit = 0;
  size_t idle = 0;
  bool idleTimeZero = false;
  bool shuttingDown = false;
  InjectorModel injector;

  bool startable() const { return !pending.empty() && (limit == 0 || running.size() < limit); }

  // Ends the idle workers beyond a non-zero limit.
  void trimIdle() {
    if (limit != 0 && idle > limit) {
      idle = limit;
    }
  }

  // Starts pending work while a slot is free: a thread object on a thread of its own, a job on
  // p_freeWorker (a worker whose job has just ended, which it then clears), else on an idle
  // worker, else on a new one. On the test thread a creation may fail, which leaves the work
  // first in line and ends the call.
  Outcome startPending(bool p_onTestThread, bool* p_freeWorker = nullptr) {
    while (startable()) {
      bool creates = true;
      if ((*objects)[pending.front()].job) {
        if (p_freeWorker != nullptr && *p_freeWorker) {
          *p_freeWorker = false;
          creates = false;
        } else if (idle > 0) {
          --idle;
          creates = false;
        }
      }
      if (creates && p_onTestThread && injector.nextCreationFails()) {
        if (running.empty()) {
          abandonJobs();
        }
        return Outcome::kStartFailed;
      }
      const size_t index = pending.front();
      pending.pop_front();
      running.insert(index);
      (*objects)[index].ran = true;
    }
    return Outcome::kOk;
  }

  // A start failed with no thread of the pool running, so that no exit will try again: the
  // pending jobs leave the queue unrun, their futures holding the failure; thread objects stay.
  void abandonJobs() {
    std::deque<size_t> kept;
    for (const size_t index : pending) {
      Object& object = (*objects)[index];
      if (object.job) {
        object.abandoned = true;
        object.destroyed = true;
      } else {
        kept.push_back(index);
      }
    }
    pending = kept;
  }

  void joinFinished() {
    for (const size_t index : finished) {
      (*objects)[index].destroyed = true;
    }
    finished.clear();
  }

  // The end of a running thread object, on its own thread, or of a job, on its worker, which
  // deletes the job, then takes the next job or waits idle if it may, or else ends.
  void exit(size_t p_index) {
    joinFinished();
    running.erase(p_index);
    ++finishedTotal;
    if (!(*objects)[p_index].job) {
      finished.push_back(p_index);
      startPending(false);
      return;
    }
    (*objects)[p_index].destroyed = true;
    bool freeWorker = true;
    startPending(false, &freeWorker);
    if (freeWorker && !shuttingDown && !idleTimeZero && (limit == 0 || idle < limit)) {
      ++idle;
    }
  }
};

struct FaultMode {
  const char* name;
  uint64_t failNext;  // armed once, at a random step of each sequence
  bool failEveryNth;  // every n-th creation fails, n drawn per sequence from 2..4
};

std::ostream& operator<<(std::ostream& p_stream, const FaultMode& p_mode) {
  return p_stream << p_mode.name;
}

// One sequence: a pool, the model beside it, and the objects both know.
class ModelRun {
 public:
  ModelRun(uint64_t p_seed, const FaultMode& p_mode) : m_random(p_seed), m_mode(p_mode) {
    m_model.objects = &m_objects;
    m_model.limit = draw(0, 4);
    m_model.idleTimeZero = draw(0, 3) == 0;
    // No thread of an earlier pool is left: the threads of the process are the test's own.
    m_baseThreads = kel::test::processThreads();
    m_pool.reset(new kel::thread::BoostThreadPool(m_model.limit, "Model"));
    m_pool->setIdleTime(idleTime());
    if (m_mode.failEveryNth) {
      m_model.injector.failEvery = draw(2, 4);
      ThreadCreationFaults::failEvery(m_model.injector.failEvery);
    }
  }

  ~ModelRun() {
    // After a failed assertion: release everything so that the pool can be destroyed.
    for (Object& object : m_objects) {
      object.release->open();
    }
  }

  void runSteps(size_t p_steps) {
    const size_t armAt = draw(0, p_steps - 1);
    for (size_t step = 0; step < p_steps && !::testing::Test::HasFatalFailure(); ++step) {
      if (m_mode.failNext != 0 && step == armAt) {
        m_model.injector.failNext = m_mode.failNext;
        ThreadCreationFaults::failNext(m_mode.failNext);
      }
      oneStep();
    }
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
    if (draw(0, 1) == 0) {
      joinAll();
    } else {
      destroyPool();
    }
    // Every thread of the pool has ended, its idle workers too.
    EXPECT_TRUE(kel::test::eventually([&] { return kel::test::processThreads() == m_baseThreads; },
                                      kSettleTimeout))
        << kel::test::processThreads() << " threads, " << m_baseThreads << " before the pool; "
        << m_log;
    for (size_t index = 0; index < m_objects.size(); ++index) {
      SCOPED_TRACE("object " + std::to_string(index));
      Object& object = m_objects[index];
      const ThreadRecord& record = *object.record;
      EXPECT_EQ(record.destructions, 1);
      EXPECT_EQ(record.runs, object.ran ? 1 : 0);
      EXPECT_EQ(record.finishes, record.runs.load());
      if (object.result.valid()) {
        expectResult(object);
      }
    }
  }

  uint64_t failuresSeen() const { return m_failuresSeen; }
  const std::string& log() const { return m_log; }

 private:
  size_t draw(size_t p_low, size_t p_high) {
    return std::uniform_int_distribution<size_t>(p_low, p_high)(m_random);
  }

  template <typename Container>
  size_t pick(const Container& p_indexes) {
    auto it = p_indexes.begin();
    std::advance(it, draw(0, p_indexes.size() - 1));
    return *it;
  }

  void note(const std::string& p_text) { m_log += p_text + "; "; }

  std::chrono::microseconds idleTime() const {
    return m_model.idleTimeZero ? std::chrono::microseconds(0) : kLongIdleTime;
  }

  // A job that ran delivers whether its stop flag ended it; one deleted unrun, a broken
  // promise.
  void expectResult(Object& p_object) {
    ASSERT_EQ(p_object.result.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << m_log;
    try {
      const bool sawStopFlag = p_object.result.get();
      EXPECT_TRUE(p_object.ran) << m_log;
      EXPECT_EQ(sawStopFlag, p_object.stopped) << m_log;
    } catch (const kel::IOException& e) {
      EXPECT_TRUE(p_object.abandoned) << m_log;
      EXPECT_EQ(e.getMsg(), kStartFailure) << m_log;
    } catch (const std::future_error& e) {
      EXPECT_FALSE(p_object.ran) << m_log;
      EXPECT_FALSE(p_object.abandoned) << m_log;
      EXPECT_EQ(e.code(), std::future_errc::broken_promise) << m_log;
    }
  }

  // Runs p_operation on the pool and compares its outcome with the model's.
  template <typename Operation>
  void expectOutcome(Outcome p_expected, Operation p_operation) {
    Outcome actual = Outcome::kOk;
    try {
      p_operation();
    } catch (const kel::IOException& e) {
      ++m_failuresSeen;
      actual = Outcome::kStartFailed;
      EXPECT_EQ(e.getMsg(), kStartFailure);
    } catch (const kel::IllegalArgumentException& e) {
      actual = Outcome::kRefused;
      EXPECT_EQ(e.getMsg(), kShutdownMessage);
    }
    ASSERT_EQ(static_cast<int>(actual), static_cast<int>(p_expected)) << m_log;
  }

  void oneStep() {
    for (;;) {
      const size_t kind = draw(0, 99);
      if (kind < 30) {
        return add();
      }
      if (kind < 38 && !m_model.pending.empty()) {
        return cancel(pick(m_model.pending));
      }
      if (kind < 48 && !m_model.running.empty()) {
        return endRunning(pick(m_model.running), true);
      }
      if (kind < 63 && !m_model.running.empty()) {
        return endRunning(pick(m_model.running), false);
      }
      if (kind < 68) {
        return stopOther();
      }
      if (kind < 75) {
        return waitNotRunning();
      }
      // Waiting for a running thread is predictable only when no start is due meanwhile.
      if (kind < 82 && !m_model.running.empty() && !m_model.startable()) {
        return waitRunning(pick(m_model.running));
      }
      if (kind < 90) {
        return changeLimit();
      }
      if (kind < 94 && m_model.idle > 0) {
        return expireIdle();
      }
      if (kind < 97) {
        return changeIdleTime();
      }
      if (kind < 100 && !m_model.shuttingDown) {
        return stopAll();
      }
    }
  }

  // Adds a held thread object, or a held job: one add in two.
  void add() {
    const size_t index = m_objects.size();
    Object object;
    object.release = std::make_shared<Gate>();
    object.job = draw(0, 1) == 0;
    TestThread::Options options;
    options.release = object.release;
    TestThread* thread = nullptr;
    if (object.job) {
      object.record = std::make_shared<ThreadRecord>();
      // The add tells the job's id; a refused job keeps one that no object has.
      object.record->threadId = std::numeric_limits<uint64_t>::max();
    } else {
      std::tie(thread, object.record) = TestThread::create(options);
    }
    m_objects.push_back(std::move(object));
    note((m_objects[index].job ? "add job " : "add ") + std::to_string(index));

    Outcome expected = Outcome::kRefused;
    if (m_model.shuttingDown) {
      m_objects[index].destroyed = true;
    } else {
      m_model.pending.push_back(index);
      expected = m_model.startPending(true);
      if (expected == Outcome::kOk) {
        m_model.joinFinished();
      }
    }
    expectOutcome(expected, [&] {
      if (thread != nullptr) {
        EXPECT_EQ(m_pool->addPendingThread(thread), m_objects[index].record->threadId);
        return;
      }
      // A job's start that fails after it was accepted is no refusal: the failure comes
      // beside the id and the future, and the model treats it as a thread object's.
      auto task = m_pool->addPendingTask(TestJob(m_objects[index].record, options));
      m_objects[index].record->threadId = task.id;
      m_objects[index].result = std::move(task.result);
      if (task.poolFailure) {
        std::rethrow_exception(task.poolFailure);
      }
    });
    settle();
  }

  void cancel(size_t p_index) {
    note("cancel " + std::to_string(p_index));
    m_model.pending.erase(std::find(m_model.pending.begin(), m_model.pending.end(), p_index));
    m_objects[p_index].destroyed = true;
    m_pool->setStopFlag(m_objects[p_index].record->threadId);
    settle();
  }

  // Ends one held running thread, by its stop flag or by releasing its body.
  void endRunning(size_t p_index, bool p_byStopFlag) {
    note((p_byStopFlag ? "stop " : "release ") + std::to_string(p_index));
    m_objects[p_index].stopped = p_byStopFlag;
    m_model.exit(p_index);
    if (p_byStopFlag) {
      m_pool->setStopFlag(m_objects[p_index].record->threadId);
    } else {
      m_objects[p_index].release->open();
    }
    settle();
  }

  // An id of no running or pending thread: finished, already deleted, or never given out.
  uint64_t idNotRunning() {
    std::vector<size_t> candidates(m_model.finished.begin(), m_model.finished.end());
    for (size_t index = 0; index < m_objects.size(); ++index) {
      if (m_objects[index].destroyed) {
        candidates.push_back(index);
      }
    }
    if (candidates.empty() || draw(0, 3) == 0) {
      return std::numeric_limits<uint64_t>::max();
    }
    return m_objects[pick(candidates)].record->threadId;
  }

  void stopOther() {
    const uint64_t id = idNotRunning();
    note("stop id " + std::to_string(id));
    m_pool->setStopFlag(id);
    settle();
  }

  void waitNotRunning() {
    const uint64_t id = idNotRunning();
    note("wait id " + std::to_string(id));
    expectOutcome(waitById(id), [&] { m_pool->join(id); });
    settle();
  }

  // join(id) for a running thread whose body is released just before.
  void waitRunning(size_t p_index) {
    note("wait running " + std::to_string(p_index));
    m_model.exit(p_index);
    m_objects[p_index].release->open();
    expectOutcome(waitById(m_objects[p_index].record->threadId),
                  [&] { m_pool->join(m_objects[p_index].record->threadId); });
    settle();
  }

  // join(id) once the thread with the id is neither pending nor running.
  Outcome waitById(uint64_t p_id) {
    const Outcome passed = m_model.startPending(true);
    if (passed != Outcome::kOk) {
      return passed;
    }
    const auto it =
        std::find_if(m_model.finished.begin(), m_model.finished.end(),
                     [&](size_t p_index) { return m_objects[p_index].record->threadId == p_id; });
    if (it != m_model.finished.end()) {
      m_objects[*it].destroyed = true;
      m_model.finished.erase(it);
    }
    const Outcome started = m_model.startPending(true);
    if (started == Outcome::kOk) {
      m_model.joinFinished();
    }
    return started;
  }

  void changeLimit() {
    const size_t limit = draw(0, 4);
    note("limit " + std::to_string(limit));
    const size_t previous = m_model.limit;
    m_model.limit = limit;
    Outcome expected = Outcome::kOk;
    if (previous < limit || (limit == 0 && previous != 0)) {
      expected = m_model.startPending(true);
      if (expected == Outcome::kOk) {
        m_model.joinFinished();
      }
    }
    // Idle workers beyond a limit end; from no limit to one, too.
    m_model.trimIdle();
    expectOutcome(expected, [&] { m_pool->setMaximumRunningThreads(limit); });
    settle();
  }

  // The idle workers reach a short idle time and end; once they have, the sequence's idle
  // time holds again. Nothing else happens meanwhile, so no job can take one of them.
  void expireIdle() {
    note("expire idle");
    m_pool->setIdleTime(kExpiringIdleTime);
    m_model.idle = 0;
    ASSERT_TRUE(kel::test::eventually([&] { return threadsMatch(); }, kSettleTimeout))
        << kel::test::processThreads() << " threads; " << m_log;
    m_pool->setIdleTime(idleTime());
    settle();
  }

  // Switches between an idle time of 0, which ends the idle workers, and an hour.
  void changeIdleTime() {
    m_model.idleTimeZero = !m_model.idleTimeZero;
    note(m_model.idleTimeZero ? "idle time 0" : "idle time 1 h");
    if (m_model.idleTimeZero) {
      m_model.idle = 0;
    }
    m_pool->setIdleTime(idleTime());
    EXPECT_EQ(m_pool->getIdleTime(), idleTime());
    settle();
  }

  // Every running thread ends at once, so which of them is left in the finished queue (the
  // last to exit) is seen only afterwards. The idle workers end, and so does every worker
  // whose job ends.
  void stopAll() {
    note("stop all");
    m_model.shuttingDown = true;
    m_model.idle = 0;
    for (const size_t index : m_model.pending) {
      m_objects[index].destroyed = true;
    }
    m_model.pending.clear();
    const std::set<size_t> stopped = m_model.running;
    if (!stopped.empty()) {
      m_model.joinFinished();
      m_model.finishedTotal += stopped.size();
      m_model.running.clear();
    }
    m_pool->setStopFlags();
    if (stopped.empty()) {
      return settle();
    }
    ASSERT_TRUE(kel::test::eventually(
        [&] { return m_pool->getFinishedThreadsTotal() == m_model.finishedTotal; }, kSettleTimeout))
        << m_log;
    m_pool->getRunningThreads();  // waits until the last exit has let go of the pool
    // A thread object still there is the one left: the last thread object to exit, unless a
    // job's end came after it and joined it. Jobs are deleted by their workers.
    std::vector<size_t> left;
    bool jobStopped = false;
    for (const size_t index : stopped) {
      Object& object = m_objects[index];
      object.stopped = true;
      if (object.job) {
        jobStopped = true;
        object.destroyed = true;
      } else if (object.record->destructions == 0) {
        left.push_back(index);
      } else {
        object.destroyed = true;
      }
    }
    ASSERT_LE(left.size(), 1u) << m_log;
    if (!jobStopped) {
      ASSERT_EQ(left.size(), 1u) << m_log;
    }
    m_model.finished.insert(m_model.finished.end(), left.begin(), left.end());
    settle();
  }

  // Releases every body and waits for the pool; a failed start makes join() throw, and the
  // next join() tries that thread again.
  void joinAll() {
    note("join all");
    for (Object& object : m_objects) {
      object.release->open();
    }
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 100) << m_log;
      try {
        m_pool->join();
        break;
      } catch (const kel::IOException& e) {
        ++m_failuresSeen;
        EXPECT_EQ(e.getMsg(), kStartFailure);
      }
    }
    EXPECT_EQ(m_pool->getPendingThreads(), 0u);
    EXPECT_EQ(m_pool->getRunningThreads(), 0u);
    // Whether a start that failed inside join() found a thread of the pool still running
    // depends on timing; a pending job either ran or was abandoned, and its future tells.
    uint64_t ranNow = 0;
    for (const size_t index : m_model.pending) {
      Object& object = m_objects[index];
      object.abandoned = object.job && object.record->runs == 0;
      object.ran = !object.abandoned;
      ranNow += object.ran ? 1 : 0;
    }
    EXPECT_EQ(m_pool->getFinishedThreadsTotal(),
              m_model.finishedTotal + m_model.running.size() + ranNow);
    m_pool.reset();
  }

  // The destructor cancels the pending threads and stops the running ones.
  void destroyPool() {
    note("destroy");
    m_pool.reset();
    for (const size_t index : m_model.running) {
      m_objects[index].stopped = true;
      EXPECT_TRUE(m_objects[index].record->sawStopFlag) << index;
    }
  }

  // Waits until the pool has done what the model says, then compares.
  void settle() {
    ASSERT_TRUE(kel::test::eventually(
        [&] { return m_pool->getFinishedThreadsTotal() == m_model.finishedTotal; }, kSettleTimeout))
        << "finished total " << m_pool->getFinishedThreadsTotal() << ", model "
        << m_model.finishedTotal << "; " << m_log;
    // Both lock the pool, so an exit still in progress is over before they return.
    ASSERT_EQ(m_pool->getRunningThreads(), m_model.running.size()) << m_log;
    ASSERT_EQ(m_pool->getPendingThreads(), m_model.pending.size()) << m_log;
    ASSERT_EQ(m_pool->getFinishedThreadsTotal(), m_model.finishedTotal) << m_log;
    ASSERT_EQ(m_pool->getMaximumRunningThreads(), m_model.limit) << m_log;
    // A thread for each running thread object and job, and one for each idle worker: those
    // that end, end soon.
    ASSERT_TRUE(kel::test::eventually([&] { return threadsMatch(); }, kSettleTimeout))
        << kel::test::processThreads() << " threads, model " << m_baseThreads << " + "
        << m_model.running.size() << " running + " << m_model.idle << " idle; " << m_log;
    for (const size_t index : m_model.running) {
      ASSERT_TRUE(m_objects[index].record->started.waitFor(kSettleTimeout))
          << index << ": " << m_log;
    }
    for (size_t index = 0; index < m_objects.size(); ++index) {
      const Object& object = m_objects[index];
      const bool hasFinished = object.ran && m_model.running.count(index) == 0;
      ASSERT_EQ(object.record->runs, object.ran ? 1 : 0) << index << ": " << m_log;
      ASSERT_EQ(object.record->destructions, object.expectedDestructions(hasFinished))
          << index << ": " << m_log;
      ASSERT_EQ(object.record->finishes, hasFinished ? 1 : 0) << index << ": " << m_log;
      ASSERT_EQ(object.record->sawStopFlag.load(), hasFinished && object.stopped)
          << index << ": " << m_log;
      if (object.result.valid()) {
        // Ready once the body returned, or once the job was deleted unrun.
        ASSERT_EQ(object.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                  hasFinished || object.destroyed)
            << index << ": " << m_log;
      }
    }
  }

  bool threadsMatch() const {
    return kel::test::processThreads() == m_baseThreads + m_model.running.size() + m_model.idle;
  }

  std::mt19937_64 m_random;
  const FaultMode m_mode;
  size_t m_baseThreads = 0;
  std::vector<Object> m_objects;
  PoolModel m_model;
  std::unique_ptr<kel::thread::BoostThreadPool> m_pool;
  uint64_t m_failuresSeen = 0;
  std::string m_log;
};

class PoolModelTest : public ::testing::TestWithParam<FaultMode> {};

TEST_P(PoolModelTest, RandomSequencesMatchTheModel) {
  const uint64_t seed = baseSeed();
  const uint64_t sequences =
      kel::test::environmentNumber<uint64_t>("KEL_MODEL_SEQUENCES").value_or(40);
  std::cout << "PoolModelTest seed " << seed << " (KEL_MODEL_SEED), " << sequences
            << " sequences (KEL_MODEL_SEQUENCES), faults: " << GetParam().name << std::endl;
  RecordProperty("seed", std::to_string(seed));
  // A sanitizer's runtime may start a thread of its own with the first thread the process
  // creates; this keeps it out of the counts of the sequences.
  kel::test::processThreadsAtRest();

  uint64_t failures = 0;
  for (uint64_t sequence = 0; sequence < sequences && !HasFatalFailure(); ++sequence) {
    SCOPED_TRACE("KEL_MODEL_SEED=" + std::to_string(seed) + ", sequence " +
                 std::to_string(sequence));
    const kel::test::ScopedThreadCreationFaults faults;
    ModelRun run(seed + sequence, GetParam());
    run.runSteps(12);
    EXPECT_EQ(run.failuresSeen(), ThreadCreationFaults::injected()) << run.log();
    failures += run.failuresSeen();
  }
  std::cout << "PoolModelTest: " << failures << " failed starts injected and seen" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Faults, PoolModelTest,
                         ::testing::Values(FaultMode{"None", 0, false}, FaultMode{"Once", 1, false},
                                           FaultMode{"SeveralInARow", 3, false},
                                           FaultMode{"EveryNth", 0, true}),
                         [](const ::testing::TestParamInfo<FaultMode>& p_info) {
                           return std::string(p_info.param.name);
                         });

}  // namespace
