// SPDX-License-Identifier: MIT
#include "kel/thread/BoostThreadPool.hpp"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>

#include "KindsOnly.hpp"

namespace kel::thread {

namespace detail {

// One operating-system thread of a pool that runs its jobs one after another, and between
// them waits idle for the next. Every field is guarded by the pool's m_threadsMutex, but for
// the wake, and the job that a worker woken by its wake reads without the pool's lock.
// A worker's record outlives its thread: once joined, it is kept for the next worker the pool
// makes, so that a wake signalled after the lock was released never reaches freed memory.
// Read by the readers of an image (tools/reader).
struct Worker : private boost::noncopyable {
  // The worker's thread; joined once the worker has ended, by whoever finds it so.
  boost::thread thread;
  // The job it runs, or has been handed and is about to run; null while it has none. Written
  // under m_threadsMutex before the wake is signalled.
  std::atomic<TaskThreadBase*> job{nullptr};
  // The node of the running set that its jobs take in turn, so that a job's start and end
  // allocate nothing; empty until its first job has ended.
  std::set<BoostThread*>::node_type node;
  // The wake of an idle worker: signalled, with wakeMutex, when a job is handed to it and when
  // it must end. A worker handed a job takes it without m_threadsMutex, so that a burst of jobs
  // given to idle workers does not queue them on the pool's lock.
  boost::mutex wakeMutex;
  boost::condition_variable wake;
  // Guarded by wakeMutex: a signal that the worker has not seen yet.
  bool signalled = false;
  // The stack size it was started with, in pages: it takes no job once the pool's differs.
  uint32_t stackPages = 0;
  // When it began to wait idle.
  std::chrono::steady_clock::time_point idleSince;
  // Set by the pool for an idle worker that must end (the limit was lowered, the pool is
  // shutting down, its stack size is no longer the pool's).
  bool toEnd = false;
  // Set by the worker when it has left its loop, as the last thing it does under the lock.
  bool ended = false;
};

// The workers of one pool, made the first time a job needs them. Guarded by the pool's
// m_threadsMutex, apart from the atomics, which are also read without it.
struct PoolWorkers : private boost::noncopyable {
  // Every worker whose thread has not been joined yet, in the order they were made.
  std::list<Worker> workers;
  // The records of joined workers, for the next ones.
  std::list<Worker> spare;
  // While allowDeferredWake is set, by a call that signals it once it has released the lock,
  // the first idle worker handed a job is left here instead of woken under the lock.
  bool allowDeferredWake = false;
  Worker* deferredWake = nullptr;
  // The workers that wait idle for a job; the one that has waited least is last, and is the
  // first handed a job, so that the others reach their idle time and end.
  std::vector<Worker*> idle;
  // idle.size(), for a lowered limit's look without the lock.
  std::atomic<size_t> idleCount{0};
  // The workers that have ended and wait to be joined.
  size_t endedCount = 0;
  // The idle time in microseconds.
  std::atomic<int64_t> idleMicroseconds{
      std::chrono::microseconds(BoostThreadPool::kDefaultIdleTime).count()};
  // Set once the pool is shutting down: no job will come any more, so no worker waits idle.
  bool closing = false;
  // The thread objects in the pending queue. While there are none, every pending entry is a
  // job, and a start needs no look at its type.
  size_t pendingThreadObjects = 0;
};

// The workers' states of the pools that have run jobs, by the slot number each pool keeps in
// m_workerSlot: kBlocks blocks of kSlotsPerBlock entries, each block made when first needed and
// kept for the life of the process, so that a look-up takes no lock. A pool's entry is written
// before the pool publishes its slot and cleared by its destructor. Slot 0 is never given.
// Constant-initialised and never destroyed, so that pools of any lifetime may use it. Read by
// the readers of an image (tools/reader).
struct WorkerSlots {
  static constexpr size_t kSlotsPerBlock = 256;
  static constexpr size_t kBlocks = 256;
  struct Block {
    PoolWorkers* entries[kSlotsPerBlock] = {};
  };

  // Guards the giving and taking back of slots, and the making of blocks.
  std::mutex mutex;
  Block* blocks[kBlocks] = {};
  // No slot below it is free.
  size_t firstFree = 1;
};

WorkerSlots workerSlots;

}  // namespace detail

namespace {

using ThreadsLock = boost::unique_lock<boost::mutex>;

const boost::posix_time::time_duration poolPollPeriod = boost::posix_time::milliseconds(100);
const boost::posix_time::time_duration threadPollPeriod = boost::posix_time::milliseconds(50);

// Pauses with p_guard's mutex released. Should the pause throw, the mutex stays released and
// the guard no longer owns it, so it is unlocked exactly once.
void pauseUnlocked(ThreadsLock& p_guard, const boost::posix_time::time_duration& p_duration) {
  p_guard.unlock();
  BoostThread::sleep(p_duration);
  p_guard.lock();
}

template <typename Container>
void deleteAll(Container& p_threads) noexcept {
  for (BoostThread* const thread : p_threads) {
    delete thread;
  }
  p_threads.clear();
}

// Wakes p_worker, idle or about to be. A worker's record outlives its thread, so the signal is
// safe also when the worker has moved on meanwhile: a wait that finds it has nothing to do
// looks again.
void signal(detail::Worker& p_worker) noexcept {
  {
    const boost::lock_guard<boost::mutex> guard(p_worker.wakeMutex);
    p_worker.signalled = true;
  }
  p_worker.wake.notify_one();
}

// Gives p_workers a slot, from 1; 0 when every slot is taken or a block cannot be made.
uint16_t takeWorkerSlot(detail::PoolWorkers* const p_workers) noexcept {
  detail::WorkerSlots& slots = detail::workerSlots;
  const std::lock_guard<std::mutex> guard(slots.mutex);
  for (size_t slot = slots.firstFree; slot < slots.kBlocks * slots.kSlotsPerBlock; ++slot) {
    detail::WorkerSlots::Block*& block = slots.blocks[slot / slots.kSlotsPerBlock];
    if (block == nullptr) {
      block = new (std::nothrow) detail::WorkerSlots::Block();
      if (block == nullptr) {
        return 0;
      }
    }
    detail::PoolWorkers*& entry = block->entries[slot % slots.kSlotsPerBlock];
    if (entry == nullptr) {
      entry = p_workers;
      slots.firstFree = slot + 1;
      return static_cast<uint16_t>(slot);
    }
  }
  return 0;
}

detail::PoolWorkers* workersIn(const uint16_t p_slot) noexcept {
  const detail::WorkerSlots& slots = detail::workerSlots;
  return slots.blocks[p_slot / slots.kSlotsPerBlock]->entries[p_slot % slots.kSlotsPerBlock];
}

void giveBackWorkerSlot(const uint16_t p_slot) noexcept {
  detail::WorkerSlots& slots = detail::workerSlots;
  const std::lock_guard<std::mutex> guard(slots.mutex);
  slots.blocks[p_slot / slots.kSlotsPerBlock]->entries[p_slot % slots.kSlotsPerBlock] = nullptr;
  slots.firstFree = std::min<size_t>(slots.firstFree, p_slot);
}

// Disposes of a thread handed to the pool unless disarmed: stop flag, join when started and
// not joined, delete.
class ThreadCleanup : private boost::noncopyable {
 public:
  explicit ThreadCleanup(BoostThread* p_thread) : m_thread(p_thread), m_preventCleanup(false) {}

  void preventCleanup() { m_preventCleanup = true; }

  ~ThreadCleanup() noexcept {
    if (m_preventCleanup || m_thread == nullptr) {
      return;
    }
    m_thread->setStopFlag();
    if (m_thread->wasStarted() && !m_thread->wasJoined()) {
      try {
        m_thread->join();
      } catch (const Exception&) {
        // The thread is deleted all the same; its destructor waits once more.
      }
    }
    delete m_thread;
  }

 private:
  BoostThread* m_thread;
  bool m_preventCleanup;
};

// Finds a thread of the pool by its id.
struct MatchesThreadId {
  explicit MatchesThreadId(uint64_t p_threadId) : m_threadId(p_threadId) {}

  bool operator()(const BoostThread* p_thread) const {
    return p_thread->getThreadId() == m_threadId;
  }

 private:
  const uint64_t m_threadId;
};

template <typename Container>
auto findThread(Container& p_threads, const uint64_t p_threadId) {
  return std::find_if(p_threads.begin(), p_threads.end(), MatchesThreadId(p_threadId));
}

template <typename Container>
bool holdsThread(Container& p_threads, const uint64_t p_threadId) {
  return findThread(p_threads, p_threadId) != p_threads.end();
}

}  // namespace

// Within a major version the pool keeps its size: programs embed pools by value.
#if defined(__x86_64__) && defined(__linux__) && defined(__GLIBCXX__) && !defined(_GLIBCXX_DEBUG)
static_assert(sizeof(BoostThreadPool) == 352, "BoostThreadPool changed its size");
#endif

BoostThreadPool::BoostThreadPool(const size_t p_maximumRunningThreads,
                                 const std::string& p_identifier) noexcept
    : m_shutdownFlag(false),
      m_workerSlot(0),
      m_threadStackPages(0),
      m_finishedThreadsTotal(0),
      m_maximumRunningThreads(p_maximumRunningThreads),
      m_identifier(p_identifier) {
  // The pool's lock is held briefly, but by every add and every end of a job: glibc's adaptive
  // kind spins a little before it sleeps, so that a worker and an adder that meet on it seldom
  // pay a sleep and a wake for it. It is the same boost::mutex, of another kind underneath.
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) == 0) {
    if (pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP) == 0) {
      pthread_mutex_destroy(m_threadsMutex.native_handle());
      if (pthread_mutex_init(m_threadsMutex.native_handle(), &attributes) != 0) {
        pthread_mutex_init(m_threadsMutex.native_handle(), nullptr);
      }
    }
    pthread_mutexattr_destroy(&attributes);
  }
}

BoostThreadPool::~BoostThreadPool() noexcept {
  setStopFlags();
  try {
    join();
  } catch (const Exception&) {
    // join() failed: a finished thread could not be joined, or a pause failed. No exit
    // callback may reach the destroyed pool, so wait until nothing of the pool runs, delete
    // what is left (a thread object's destructor waits for its thread), and end the workers.
    ThreadsLock guard(m_threadsMutex);
    for (;;) {
      deleteAll(m_finishedThreads);
      if (m_runningThreads.empty()) {
        break;
      }
      try {
        pauseUnlocked(guard, poolPollPeriod);
      } catch (const Exception&) {
        // The pause itself fails: wait the same period in a way that cannot fail, so that
        // this loop never spins.
        std::this_thread::sleep_for(std::chrono::milliseconds(poolPollPeriod.total_milliseconds()));
        guard.lock();
      }
    }
    endWorkers(guard);
  }
  const uint16_t slot = m_workerSlot.load(std::memory_order_acquire);
  if (slot != 0) {
    delete workersIn(slot);
    giveBackWorkerSlot(slot);
  }
}

uint64_t BoostThreadPool::addPendingThread(BoostThread* const p_thread) {
  std::exception_ptr failure;
  const uint64_t id = acceptPendingThread(p_thread, failure);
  if (failure) {
    std::rethrow_exception(failure);
  }
  return id;
}

uint64_t BoostThreadPool::acceptPendingThread(BoostThread* const p_thread,
                                              std::exception_ptr& p_failure) {
  return kindsOnly([this, p_thread, &p_failure] {
    const boost::lock_guard<boost::mutex> guard1(m_shutdownFlagMutex);
    // Before anything else: an object that a pool holds belongs to that pool, which goes on
    // with it, so it is neither checked further nor disposed of. Exactly one of two pools
    // that race to add it claims it.
    if (p_thread != nullptr && !p_thread->claimForPool()) {
      throw IllegalArgumentException(
          "Thread pool " + m_identifier + " was given a thread that a pool already holds!",
          __FILE__, __LINE__);
    }
    {
      ThreadCleanup threadCleanup(p_thread);
      if (m_shutdownFlag) {
        throw IllegalArgumentException(
            "Thread pool " + m_identifier + " is shutting down. No new threads can be added!",
            __FILE__, __LINE__);
      }
      if (p_thread == nullptr) {
        throw IllegalArgumentException("Thread pool " + m_identifier + " was given a null thread!",
                                       __FILE__, __LINE__);
      }
      if (p_thread->wasStarted()) {
        throw IllegalArgumentException(
            "Thread pool " + m_identifier + " was given an already started thread!", __FILE__,
            __LINE__);
      }
      threadCleanup.preventCleanup();
    }
    // Told apart before the lock is taken.
    const bool threadObject = dynamic_cast<detail::TaskThreadBase*>(p_thread) == nullptr;
    ThreadsLock guard2(m_threadsMutex);
    const uint64_t id = p_thread->getThreadId();
    m_pendingThreads.push_back(p_thread);
    detail::PoolWorkers* workers = this->workers();
    if (workers != nullptr) {
      workers->allowDeferredWake = true;
      workers->pendingThreadObjects += threadObject ? 1 : 0;
    }
    // The thread is the pool's now: what fails from here on leaves it queued, and is the
    // caller's to report.
    try {
      startPendingThreads();
      joinFinishedThreads();
    } catch (const Exception&) {
      p_failure = std::current_exception();
    }
    wakeDeferred(guard2);
    return id;
  });
}

void BoostThreadPool::join() {
  kindsOnly([this] {
    {
      const boost::lock_guard<boost::mutex> guard(m_threadsMutex);
      refuseJoinFromWithin(true, 0);
    }
    setShutdownFlag();
    ThreadsLock guard(m_threadsMutex);
    // No job will come any more: a worker with nothing to take ends instead of waiting.
    if (detail::PoolWorkers* const workers = this->workers()) {
      workers->closing = true;
      endIdleWorkers(*workers, 0);
    }
    while (!m_pendingThreads.empty() || !m_runningThreads.empty() || !m_finishedThreads.empty()) {
      // Starts nothing unless an earlier start failed and left work pending.
      startPendingThreads();
      joinFinishedThreads();
      if (!m_pendingThreads.empty() || !m_runningThreads.empty()) {
        pauseUnlocked(guard, poolPollPeriod);
      }
    }
    endWorkers(guard);
  });
}

void BoostThreadPool::setStopFlags() noexcept {
  setShutdownFlag();
  const boost::lock_guard<boost::mutex> guard(m_threadsMutex);
  deleteAll(m_pendingThreads);
  for (BoostThread* const thread : m_runningThreads) {
    thread->setStopFlag();
  }
  if (detail::PoolWorkers* const workers = this->workers()) {
    workers->pendingThreadObjects = 0;
    workers->closing = true;
    endIdleWorkers(*workers, 0);
  }
}

void BoostThreadPool::setStopFlag(const uint64_t p_threadId) noexcept {
  const boost::lock_guard<boost::mutex> guard(m_threadsMutex);
  const auto itP = findThread(m_pendingThreads, p_threadId);
  if (itP != m_pendingThreads.end()) {
    detail::PoolWorkers* const workers = this->workers();
    if (workers != nullptr && dynamic_cast<detail::TaskThreadBase*>(*itP) == nullptr) {
      --workers->pendingThreadObjects;
    }
    delete *itP;
    m_pendingThreads.erase(itP);
    return;
  }
  const auto itR = findThread(m_runningThreads, p_threadId);
  if (itR != m_runningThreads.end()) {
    (*itR)->setStopFlag();
  }
}

void BoostThreadPool::join(const uint64_t p_threadId) {
  kindsOnly([this, p_threadId] {
    ThreadsLock guard(m_threadsMutex);
    refuseJoinFromWithin(false, p_threadId);
    for (;;) {
      // Starts nothing unless an earlier start failed and left work pending.
      startPendingThreads();
      if (!holdsThread(m_pendingThreads, p_threadId) &&
          !holdsThread(m_runningThreads, p_threadId)) {
        break;
      }
      pauseUnlocked(guard, threadPollPeriod);
    }
    // Another operation may have joined and deleted it during a pause; a job is never here.
    const auto itF = findThread(m_finishedThreads, p_threadId);
    if (itF != m_finishedThreads.end()) {
      (*itF)->join();
      delete *itF;
      m_finishedThreads.erase(itF);
    }
    startPendingThreads();
    joinFinishedThreads();
  });
}

void BoostThreadPool::setMaximumRunningThreads(const size_t p_maximumRunningThreads) {
  kindsOnly([this, p_maximumRunningThreads] {
    const size_t previous = m_maximumRunningThreads.exchange(p_maximumRunningThreads);
    // Raised, or removed: pending work may start now.
    const bool startPendingThreadsRequired =
        previous < p_maximumRunningThreads || (p_maximumRunningThreads == 0 && previous != 0);
    if (startPendingThreadsRequired) {
      const boost::lock_guard<boost::mutex> guard(m_threadsMutex);
      // A limit where there was none may leave more workers idle than it allows. The start
      // below takes at most as many idle workers as there are free slots, so keeping the limit's
      // number of them is enough.
      detail::PoolWorkers* const workers = this->workers();
      if (p_maximumRunningThreads != 0 && workers != nullptr) {
        endIdleWorkers(*workers, p_maximumRunningThreads);
      }
      startPendingThreads();
      joinFinishedThreads();
      return;
    }
    // Lowered: idle workers beyond the new limit end. A worker that goes idle meanwhile reads
    // the new limit after it has counted itself (see startIdle()), so one of the two sees the
    // other.
    detail::PoolWorkers* const workers = this->workers();
    if (p_maximumRunningThreads != 0 && workers != nullptr &&
        workers->idleCount.load() > p_maximumRunningThreads) {
      const boost::lock_guard<boost::mutex> guard(m_threadsMutex);
      endIdleWorkers(*workers, p_maximumRunningThreads);
    }
  });
}

void BoostThreadPool::setThreadStackSize(const size_t p_bytes) {
  kindsOnly([this, p_bytes] { m_threadStackPages = BoostThread::stackPagesFor(p_bytes); });
}

size_t BoostThreadPool::getThreadStackSize() const {
  return BoostThread::stackBytesOf(m_threadStackPages);
}

void BoostThreadPool::storeIdleTime(const boost::posix_time::time_duration& p_idleTime) {
  const boost::lock_guard<boost::mutex> guard(m_threadsMutex);
  detail::PoolWorkers* const workers = makeWorkers();
  if (workers == nullptr) {
    throw std::bad_alloc();
  }
  workers->idleMicroseconds = p_idleTime.total_microseconds();
  // The idle workers measure their wait against the new time.
  for (detail::Worker* const worker : workers->idle) {
    signal(*worker);
  }
}

std::chrono::microseconds BoostThreadPool::getIdleTime() const {
  const detail::PoolWorkers* const workers = this->workers();
  return workers == nullptr ? std::chrono::microseconds(kDefaultIdleTime)
                            : std::chrono::microseconds(workers->idleMicroseconds.load());
}

size_t BoostThreadPool::getPendingThreads() const {
  const boost::lock_guard<boost::mutex> guard(m_threadsMutex);
  return m_pendingThreads.size();
}

size_t BoostThreadPool::getRunningThreads() const {
  const boost::lock_guard<boost::mutex> guard(m_threadsMutex);
  return m_runningThreads.size();
}

uint64_t BoostThreadPool::getFinishedThreadsTotal() const { return m_finishedThreadsTotal; }

size_t BoostThreadPool::getMaximumRunningThreads() const { return m_maximumRunningThreads; }

std::string BoostThreadPool::getIdentifier() const noexcept { return m_identifier; }

namespace {

// A copy of the kel::Exception kind being handled, of the same kind, so that each receiver has
// an object of its own.
std::exception_ptr copyOfCurrentFailure() {
  try {
    throw;
  } catch (const IOException& e) {
    return std::make_exception_ptr(e);
  } catch (const IllegalStateException& e) {
    return std::make_exception_ptr(e);
  } catch (const IllegalArgumentException& e) {
    return std::make_exception_ptr(e);
  } catch (const Exception&) {
    // A kind of the program's own: shared, since it cannot be copied as what it is.
    return std::current_exception();
  }
}

// Called, with m_threadsMutex held, while the failure of a start is handled and nothing of
// the pool runs: no end of a job or thread object will try a start again, only a later call
// that starts work. A caller who waits on a job's future alone may never make one, so a job
// does not wait for it: it leaves the queue unrun, its future gets a copy of the failure, and
// it is deleted. Thread objects stay queued, in their order, for the next start.
void abandonPendingJobs(std::deque<BoostThread*>& p_pendingThreads) noexcept {
  const auto kept = std::remove_if(
      p_pendingThreads.begin(), p_pendingThreads.end(), [](BoostThread* const p_thread) {
        auto* const task = dynamic_cast<detail::TaskThreadBase*>(p_thread);
        if (task == nullptr) {
          return false;
        }
        task->abandon(copyOfCurrentFailure());
        delete task;
        return true;
      });
  p_pendingThreads.erase(kept, p_pendingThreads.end());
}

}  // namespace

void BoostThreadPool::startPendingThreads() { startPendingWork(nullptr); }

void BoostThreadPool::startPendingWork(detail::Worker* p_free) {
  for (;;) {
    const size_t maximumRunningThreads = m_maximumRunningThreads;
    const bool slotFree =
        maximumRunningThreads == 0 || m_runningThreads.size() < maximumRunningThreads;
    if (!slotFree || m_pendingThreads.empty()) {
      return;
    }
    BoostThread* const thread = m_pendingThreads.front();
    detail::PoolWorkers* workers = this->workers();
    detail::TaskThreadBase* job = nullptr;
    if (workers != nullptr && workers->pendingThreadObjects == 0) {
      job = static_cast<detail::TaskThreadBase*>(thread);
    } else {
      job = dynamic_cast<detail::TaskThreadBase*>(thread);
      // Without the workers' state (out of memory), a job runs on a thread of its own.
      if (job != nullptr && workers == nullptr) {
        workers = makeWorkers();
      }
    }
    assert(job == dynamic_cast<detail::TaskThreadBase*>(thread));
    try {
      if (job != nullptr && workers != nullptr) {
        startJob(*workers, job, p_free);
        p_free = nullptr;
      } else {
        m_runningThreads.insert(thread);
        thread->setRunEntryCallback(
            boost::bind(&BoostThreadPool::runEntryCallback, this, boost::placeholders::_1));
        thread->setRunExitCallback(
            boost::bind(&BoostThreadPool::runExitCallback, this, boost::placeholders::_1));
        thread->startWithDefaultStack(m_threadStackPages);
      }
    } catch (const Exception&) {
      // It never ran: give its slot back and keep it first in line for the next try, unless
      // nothing of the pool would make that try.
      m_runningThreads.erase(thread);
      if (m_runningThreads.empty()) {
        abandonPendingJobs(m_pendingThreads);
      }
      throw;
    }
    m_pendingThreads.pop_front();
    if (job == nullptr && workers != nullptr) {
      --workers->pendingThreadObjects;
    }
  }
}

void BoostThreadPool::startJob(detail::PoolWorkers& p_workers, detail::TaskThreadBase* const p_job,
                               detail::Worker* p_free) {
  const uint32_t stackPages = m_threadStackPages;
  detail::Worker* worker = p_free != nullptr && p_free->stackPages == stackPages ? p_free : nullptr;
  // An idle worker, the one that waited least; those of another stack size end.
  bool idle = false;
  while (worker == nullptr && !p_workers.idle.empty()) {
    detail::Worker* const candidate = p_workers.idle.back();
    p_workers.idle.pop_back();
    --p_workers.idleCount;
    if (candidate->stackPages == stackPages) {
      worker = candidate;
      idle = true;
    } else {
      candidate->toEnd = true;
      signal(*candidate);
    }
  }
  if (worker != nullptr) {
    if (worker->node.empty()) {
      m_runningThreads.insert(p_job);
    } else {
      worker->node.value() = p_job;
      m_runningThreads.insert(std::move(worker->node));
    }
    worker->job = p_job;
    if (idle) {
      // Woken after the lock is released where the caller does so: a worker woken under the
      // lock would wait for it at once.
      if (p_workers.allowDeferredWake && p_workers.deferredWake == nullptr) {
        p_workers.deferredWake = worker;
      } else {
        signal(*worker);
      }
    }
    return;
  }
  // A new worker, its first job set before its thread exists.
  m_runningThreads.insert(p_job);
  try {
    if (p_workers.spare.empty()) {
      p_workers.workers.emplace_back();
    } else {
      p_workers.workers.splice(p_workers.workers.end(), p_workers.spare, p_workers.spare.begin());
    }
    detail::Worker& made = p_workers.workers.back();
    made.job = p_job;
    made.stackPages = stackPages;
    made.toEnd = false;
    made.ended = false;
    try {
      boost::thread::attributes attributes;
      attributes.set_stack_size(BoostThread::stackBytesOf(stackPages));
      made.thread =
          boost::thread(attributes, boost::bind(&BoostThreadPool::runWorker, this, &made));
    } catch (...) {
      made.job = nullptr;
      p_workers.spare.splice(p_workers.spare.end(), p_workers.workers,
                             std::prev(p_workers.workers.end()));
      throw;
    }
  } catch (const std::exception& e) {
    throw IOException(std::string("Starting of thread: ") + e.what(), __FILE__, __LINE__);
  }
}

void BoostThreadPool::runWorker(detail::Worker* const p_worker) noexcept {
  const boost::this_thread::disable_interruption interruptionDisabled;
  detail::PoolWorkers& workers = *this->workers();
  ThreadsLock guard(m_threadsMutex, boost::defer_lock);
  // Its first job was set before its thread was made.
  detail::TaskThreadBase* job = p_worker->job;
  for (;;) {
    static_cast<BoostThread*>(job)->run();
    guard.lock();
    // The job's future is ready. Its node of the running set stays with the worker, for the
    // next job.
    p_worker->node = m_runningThreads.extract(job);
    assert(!p_worker->node.empty());
    ++m_finishedThreadsTotal;
    p_worker->job = nullptr;
    // Failures met here have nobody to report to; the pool keeps them for the next call that
    // tries (see the header's table of events).
    try {
      joinFinishedThreads();
    } catch (const Exception&) {
    }
    try {
      startPendingWork(p_worker);
    } catch (const Exception&) {
    }
    if (p_worker->job == nullptr) {
      // Nothing to take. The worker waits idle if it may, and is on the idle list before it
      // deletes its job outside the lock, so that a job added meanwhile is handed to it.
      const bool waits = startIdle(workers, p_worker);
      guard.unlock();
      delete job;
      guard.lock();
      if (waits) {
        waitIdle(workers, p_worker, guard);
      }
      job = p_worker->job;
      if (job == nullptr) {
        // The last the worker does with the pool, with the lock held.
        p_worker->ended = true;
        ++workers.endedCount;
        return;
      }
      // Handed a job; the wait may have taken it without the lock.
      if (guard.owns_lock()) {
        guard.unlock();
      }
    } else {
      detail::TaskThreadBase* const next = p_worker->job;
      guard.unlock();
      delete job;
      job = next;
    }
  }
}

bool BoostThreadPool::startIdle(detail::PoolWorkers& p_workers, detail::Worker* const p_worker) {
  const size_t maximumRunningThreads = m_maximumRunningThreads;
  if (p_workers.closing || p_workers.idleMicroseconds == 0 ||
      p_worker->stackPages != m_threadStackPages ||
      (maximumRunningThreads != 0 && p_workers.idle.size() >= maximumRunningThreads)) {
    return false;
  }
  p_workers.idle.push_back(p_worker);
  ++p_workers.idleCount;
  p_worker->idleSince = std::chrono::steady_clock::now();
  // A limit lowered meanwhile without the lock is read here, after the count has grown, so
  // that this worker or setMaximumRunningThreads() sees the other.
  const size_t limit = m_maximumRunningThreads;
  if (limit != 0 && p_workers.idleCount > limit) {
    endIdleWorkers(p_workers, limit);
  }
  return true;
}

void BoostThreadPool::waitIdle(detail::PoolWorkers& p_workers, detail::Worker* const p_worker,
                               ThreadsLock& p_guard) noexcept {
  // Whoever hands it a job or tells it to end takes it off the idle list, then signals it.
  while (p_worker->job == nullptr && !p_worker->toEnd) {
    const auto waited = std::chrono::steady_clock::now() - p_worker->idleSince;
    const std::chrono::microseconds idleTime(p_workers.idleMicroseconds);
    if (waited >= idleTime) {
      p_workers.idle.erase(std::find(p_workers.idle.begin(), p_workers.idle.end(), p_worker));
      --p_workers.idleCount;
      return;
    }
    // At most a day at a time, so that no deadline overflows.
    const auto left =
        std::min<std::chrono::steady_clock::duration>(idleTime - waited, std::chrono::hours(24));
    p_guard.unlock();
    bool signalled = false;
    {
      boost::unique_lock<boost::mutex> guard(p_worker->wakeMutex);
      if (!p_worker->signalled) {
        try {
          p_worker->wake.timed_wait(
              guard, boost::posix_time::microseconds(
                         std::chrono::ceil<std::chrono::microseconds>(left).count()));
        } catch (const std::exception&) {
          // A wait that fails is taken for a short one: the loop looks again.
        }
      }
      signalled = std::exchange(p_worker->signalled, false);
    }
    // A job handed over is taken without the pool's lock. A signal that finds none was for
    // a job taken already, or for an end, or for a new idle time: the lock tells.
    if (signalled && p_worker->job != nullptr) {
      return;
    }
    p_guard.lock();
  }
}

void BoostThreadPool::wakeDeferred(ThreadsLock& p_guard) noexcept {
  detail::PoolWorkers* const workers = this->workers();
  if (workers == nullptr) {
    return;
  }
  workers->allowDeferredWake = false;
  detail::Worker* const worker = std::exchange(workers->deferredWake, nullptr);
  p_guard.unlock();
  // The record outlives the worker's thread, so the signal is safe even if the worker has
  // woken by itself and moved on meanwhile.
  if (worker != nullptr) {
    signal(*worker);
  }
}

void BoostThreadPool::endIdleWorkers(detail::PoolWorkers& p_workers, const size_t p_keep) noexcept {
  // The workers that have waited longest end first.
  while (p_workers.idle.size() > p_keep) {
    detail::Worker* const worker = p_workers.idle.front();
    p_workers.idle.erase(p_workers.idle.begin());
    --p_workers.idleCount;
    worker->toEnd = true;
    signal(*worker);
  }
}

void BoostThreadPool::joinEndedWorkers(detail::PoolWorkers& p_workers) noexcept {
  for (auto it = p_workers.workers.begin();
       p_workers.endedCount != 0 && it != p_workers.workers.end();) {
    if (!it->ended) {
      ++it;
      continue;
    }
    // It does nothing more with the pool: the join waits only for its thread to return.
    if (it->thread.joinable()) {
      try {
        it->thread.join();
      } catch (const std::exception&) {
        // A worker never joins itself; nothing else makes this join fail.
      }
    }
    const auto joined = it++;
    p_workers.spare.splice(p_workers.spare.end(), p_workers.workers, joined);
    --p_workers.endedCount;
  }
}

void BoostThreadPool::endWorkers(ThreadsLock& p_guard) noexcept {
  detail::PoolWorkers* const workers = this->workers();
  if (workers == nullptr) {
    return;
  }
  workers->closing = true;
  endIdleWorkers(*workers, 0);
  // No work is left, so every worker ends soon: those that were idle, and those that are
  // deleting their last job. Each thread is joined with the lock released, since a worker
  // takes it once more before it ends.
  for (;;) {
    const auto it =
        std::find_if(workers->workers.begin(), workers->workers.end(),
                     [](const detail::Worker& p_worker) { return p_worker.thread.joinable(); });
    if (it == workers->workers.end()) {
      break;
    }
    boost::thread thread = std::move(it->thread);
    p_guard.unlock();
    try {
      thread.join();
    } catch (const std::exception&) {
      // Nothing makes it fail: the caller is no worker of this pool.
    }
    p_guard.lock();
  }
  joinEndedWorkers(*workers);
}

void BoostThreadPool::refuseJoinFromWithin(const bool p_anyThreadOfThePool,
                                           const uint64_t p_threadId) const {
  // The job or thread object of the pool that the calling thread runs, if any. A look at the
  // threads the pool runs, which a caller that may wait can afford.
  const boost::thread::id caller = boost::this_thread::get_id();
  const BoostThread* running = nullptr;
  for (const BoostThread* const thread : m_runningThreads) {
    if (thread->m_thread != nullptr && thread->m_thread->get_id() == caller) {
      running = thread;
    }
  }
  if (const detail::PoolWorkers* const workers = this->workers()) {
    for (const detail::Worker& worker : workers->workers) {
      if (worker.job != nullptr && worker.thread.get_id() == caller) {
        running = worker.job;
      }
    }
  }
  if (running == nullptr) {
    return;
  }
  if (p_anyThreadOfThePool) {
    throw IllegalStateException("Thread pool " + m_identifier +
                                    " cannot be joined by a thread that it runs: Resource "
                                    "deadlock avoided!",
                                __FILE__, __LINE__);
  }
  if (running->getThreadId() == p_threadId) {
    throw IllegalStateException("Thread pool " + m_identifier + " cannot join thread " +
                                    std::to_string(p_threadId) +
                                    " on that thread itself: Resource deadlock avoided!",
                                __FILE__, __LINE__);
  }
}

detail::PoolWorkers* BoostThreadPool::workers() const noexcept {
  const uint16_t slot = m_workerSlot.load(std::memory_order_acquire);
  return slot == 0 ? nullptr : workersIn(slot);
}

detail::PoolWorkers* BoostThreadPool::makeWorkers() noexcept {
  const uint16_t slot = m_workerSlot.load(std::memory_order_relaxed);
  if (slot != 0) {
    return workersIn(slot);
  }
  auto* const workers = new (std::nothrow) detail::PoolWorkers();
  if (workers == nullptr) {
    return nullptr;
  }
  for (BoostThread* const thread : m_pendingThreads) {
    workers->pendingThreadObjects += dynamic_cast<detail::TaskThreadBase*>(thread) == nullptr;
  }
  const uint16_t taken = takeWorkerSlot(workers);
  if (taken == 0) {
    delete workers;
    return nullptr;
  }
  m_workerSlot.store(taken, std::memory_order_release);
  return workers;
}

void BoostThreadPool::joinFinishedThreads() {
  if (detail::PoolWorkers* const workers = this->workers()) {
    joinEndedWorkers(*workers);
  }
  while (!m_finishedThreads.empty()) {
    BoostThread* const thread = m_finishedThreads.front();
    // A failed join leaves the thread first in the queue, to be tried again.
    thread->join();
    delete thread;
    m_finishedThreads.pop_front();
  }
}

void BoostThreadPool::runEntryCallback(BoostThread*) {}

void BoostThreadPool::runExitCallback(BoostThread* p_thread) noexcept {
  const boost::lock_guard<boost::mutex> guard(m_threadsMutex);
  // This thread is not in the finished queue yet, so it never joins itself. A join that fails
  // here (somebody else joined that thread) has nobody to report to: the thread stays first
  // in the finished queue, this exit goes on, and the next join() or join(id) joins it again
  // and throws what that join throws.
  try {
    joinFinishedThreads();
  } catch (const Exception&) {
  }
  const auto it = m_runningThreads.find(p_thread);
  // clang-format off
  assert(it!=m_runningThreads.end());
  // clang-format on
  if (it != m_runningThreads.end()) {
    m_finishedThreads.push_back(p_thread);
    ++m_finishedThreadsTotal;
    m_runningThreads.erase(it);
  }
  // Fill the freed slot at once, on this thread. A start that fails here has nobody to report
  // to; the header's table of events says where the work stays.
  try {
    startPendingThreads();
  } catch (const Exception&) {
  }
}

void BoostThreadPool::setShutdownFlag() {
  const boost::lock_guard<boost::mutex> guard(m_shutdownFlagMutex);
  m_shutdownFlag = true;
}

detail::TaskThreadBase::~TaskThreadBase() noexcept = default;

}  // namespace kel::thread
