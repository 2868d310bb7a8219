// SPDX-License-Identifier: MIT
#include "kel/thread/BoostThreadPool.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <thread>

#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>

#include "KindsOnly.hpp"

namespace kel::thread {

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

}  // namespace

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

namespace {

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
      m_threadStackPages(0),
      m_finishedThreadsTotal(0),
      m_maximumRunningThreads(p_maximumRunningThreads),
      m_identifier(p_identifier) {}

BoostThreadPool::~BoostThreadPool() noexcept {
  setStopFlags();
  try {
    join();
    return;
  } catch (const Exception&) {
    // Dropped; the pool is drained below all the same.
  }
  // join() failed: a finished thread could not be joined, or a pause failed. No exit
  // callback may reach the destroyed pool, so wait until every running thread is through
  // it, and delete what is left; a thread's destructor waits for its thread.
  ThreadsLock guard(m_threadsMutex);
  for (;;) {
    deleteAll(m_finishedThreads);
    if (m_runningThreads.empty()) {
      break;
    }
    try {
      pauseUnlocked(guard, poolPollPeriod);
    } catch (const Exception&) {
      // The pause itself fails: wait the same period in a way that cannot fail, so that this
      // loop never spins.
      std::this_thread::sleep_for(std::chrono::milliseconds(poolPollPeriod.total_milliseconds()));
      guard.lock();
    }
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
    const boost::lock_guard<boost::mutex> guard2(m_threadsMutex);
    const uint64_t id = p_thread->getThreadId();
    m_pendingThreads.push_back(p_thread);
    // The thread is the pool's now: what fails from here on leaves it queued, and is the
    // caller's to report.
    try {
      startPendingThreads();
      joinFinishedThreads();
    } catch (const Exception&) {
      p_failure = std::current_exception();
    }
    return id;
  });
}

void BoostThreadPool::join() {
  kindsOnly([this] {
    setShutdownFlag();
    ThreadsLock guard(m_threadsMutex);
    while (!m_pendingThreads.empty() || !m_runningThreads.empty() || !m_finishedThreads.empty()) {
      // Starts nothing unless an earlier start failed and left a thread pending.
      startPendingThreads();
      joinFinishedThreads();
      if (!m_pendingThreads.empty() || !m_runningThreads.empty()) {
        pauseUnlocked(guard, poolPollPeriod);
      }
    }
  });
}

void BoostThreadPool::setStopFlags() noexcept {
  setShutdownFlag();
  const boost::lock_guard<boost::mutex> guard(m_threadsMutex);
  deleteAll(m_pendingThreads);
  for (BoostThread* const thread : m_runningThreads) {
    thread->setStopFlag();
  }
}

void BoostThreadPool::setStopFlag(const uint64_t p_threadId) noexcept {
  const boost::lock_guard<boost::mutex> guard(m_threadsMutex);
  const auto itP = findThread(m_pendingThreads, p_threadId);
  if (itP != m_pendingThreads.end()) {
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
    for (;;) {
      // Starts nothing unless an earlier start failed and left a thread pending.
      startPendingThreads();
      if (!holdsThread(m_pendingThreads, p_threadId) &&
          !holdsThread(m_runningThreads, p_threadId)) {
        break;
      }
      pauseUnlocked(guard, threadPollPeriod);
    }
    // Another operation may have joined and deleted it during a pause.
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
    // Raised, or removed: pending threads may start now.
    const bool startPendingThreadsRequired =
        previous < p_maximumRunningThreads || (p_maximumRunningThreads == 0 && previous != 0);
    if (startPendingThreadsRequired) {
      const boost::lock_guard<boost::mutex> guard(m_threadsMutex);
      startPendingThreads();
      joinFinishedThreads();
    }
  });
}

void BoostThreadPool::setThreadStackSize(const size_t p_bytes) {
  kindsOnly([this, p_bytes] { m_threadStackPages = BoostThread::stackPagesFor(p_bytes); });
}

size_t BoostThreadPool::getThreadStackSize() const {
  return BoostThread::stackBytesOf(m_threadStackPages);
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

// Called, with m_threadsMutex held, while the failure of a start is handled and no thread of
// the pool runs: no exit of a thread will try a start again, only a later call that starts
// threads. A caller who waits on a job's future alone may never make one, so a job given as a
// callable does not wait for it: it leaves the queue unrun, its future gets a copy of the
// failure, and it is deleted. Thread objects stay queued, in their order, for the next start.
void abandonPendingTasks(std::deque<BoostThread*>& p_pendingThreads) noexcept {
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

void BoostThreadPool::startPendingThreads() {
  for (;;) {
    const size_t maximumRunningThreads = m_maximumRunningThreads;
    const bool slotFree =
        maximumRunningThreads == 0 || m_runningThreads.size() < maximumRunningThreads;
    if (!slotFree || m_pendingThreads.empty()) {
      return;
    }
    BoostThread* const thread = m_pendingThreads.front();
    m_runningThreads.insert(thread);
    thread->setRunEntryCallback(
        boost::bind(&BoostThreadPool::runEntryCallback, this, boost::placeholders::_1));
    thread->setRunExitCallback(
        boost::bind(&BoostThreadPool::runExitCallback, this, boost::placeholders::_1));
    try {
      thread->startWithDefaultStack(m_threadStackPages);
    } catch (const Exception&) {
      // It never ran: give its slot back and keep it first in line for the next try, unless
      // nothing of the pool would make that try.
      m_runningThreads.erase(thread);
      if (m_runningThreads.empty()) {
        abandonPendingTasks(m_pendingThreads);
      }
      throw;
    }
    m_pendingThreads.pop_front();
  }
}

void BoostThreadPool::joinFinishedThreads() {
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
  // to: a thread object stays first in the pending queue, and the next start tries it again;
  // when no thread of the pool runs any more, the pending jobs given as callables get the
  // failure in their futures (see startPendingThreads()).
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
