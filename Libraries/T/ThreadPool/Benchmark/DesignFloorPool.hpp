// SPDX-License-Identifier: MIT
// The design floor of kel::thread::BoostThreadPool: the pool's own algorithm in the fewest
// lines, the reference that the pool's figures are read against. Not a pool to use.
//
// Kept, in the pool's order and under the same locks:
//  - an add holds the shutdown mutex for the whole call and the threads mutex inside it; it
//    queues the object, starts pending objects while a slot is free, then joins and deletes
//    the finished ones;
//  - a start, under the threads mutex, inserts the object into the running set, installs its
//    entry and exit callbacks (boost::function, bound with boost::bind) and creates a new
//    boost::thread for it;
//  - the exit callback, on the finishing thread and under the threads mutex, first joins and
//    deletes the objects that finished before it, moves its own object from the running set
//    to the finished queue, counts it, then starts pending objects;
//  - join() polls every 100 ms with the threads mutex released;
//  - the same containers (a std::set of running objects, std::deques of pending and finished
//    ones), one heap object per thread with a virtual body, and a boost::thread per object.
//
// Left out: ids and their process-wide counter, error messages and exceptions (there is no
// input check, and a failed start or join is not handled), the kinds-only boundaries, stop
// flags, join(id), changing the limit, the object's lifecycle checks and its interruption
// guard. None of them decides when a thread is admitted, started or reaped, or which lock is
// held while it is; so whatever the pool costs beyond this model is its bookkeeping, and
// whatever this model costs beyond a hand-written window is its design's.
//
// Mutex is the type of the threads mutex, so that a benchmark can time how long it is held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>

#include <boost/bind/bind.hpp>
#include <boost/function.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

namespace kel::bench {

template <typename Mutex = boost::mutex>
class DesignFloorPool {
 public:
  class Thread {
   public:
    virtual ~Thread() = default;

   protected:
    virtual void run() = 0;

   private:
    friend class DesignFloorPool;

    void main() {
      m_entry(this);
      run();
      m_exit(this);
    }

    boost::function1<void, Thread*> m_entry;
    boost::function1<void, Thread*> m_exit;
    boost::scoped_ptr<boost::thread> m_thread;
  };

  // At most p_limit threads at a time; 0: no limit.
  explicit DesignFloorPool(const std::size_t p_limit) : m_limit(p_limit) {}

  void add(Thread* const p_thread) {
    const boost::lock_guard<boost::mutex> guard1(m_shutdownMutex);
    if (m_shutdown) {
      delete p_thread;
      return;
    }
    const boost::lock_guard<Mutex> guard2(m_threadsMutex);
    m_pending.push_back(p_thread);
    startPending();
    joinFinished();
  }

  void join() {
    {
      const boost::lock_guard<boost::mutex> guard(m_shutdownMutex);
      m_shutdown = true;
    }
    boost::unique_lock<Mutex> guard(m_threadsMutex);
    while (!m_pending.empty() || !m_running.empty() || !m_finished.empty()) {
      startPending();
      joinFinished();
      if (!m_pending.empty() || !m_running.empty()) {
        guard.unlock();
        boost::this_thread::sleep(boost::posix_time::milliseconds(100));
        guard.lock();
      }
    }
  }

  // Read without a lock, as the pool's getFinishedThreadsTotal().
  std::uint64_t getFinishedTotal() const { return m_finishedTotal; }
  // For a benchmark that reads what its Mutex recorded; once nothing runs any more.
  const Mutex& getThreadsMutex() const { return m_threadsMutex; }

 private:
  // Both with m_threadsMutex held.
  void startPending() {
    while ((m_limit == 0 || m_running.size() < m_limit) && !m_pending.empty()) {
      Thread* const thread = m_pending.front();
      m_running.insert(thread);
      thread->m_entry = boost::bind(&DesignFloorPool::entry, this, boost::placeholders::_1);
      thread->m_exit = boost::bind(&DesignFloorPool::exit, this, boost::placeholders::_1);
      thread->m_thread.reset(new boost::thread(boost::bind(&Thread::main, thread)));
      m_pending.pop_front();
    }
  }

  void joinFinished() {
    while (!m_finished.empty()) {
      m_finished.front()->m_thread->join();
      delete m_finished.front();
      m_finished.pop_front();
    }
  }

  void entry(Thread*) {}

  void exit(Thread* const p_thread) {
    const boost::lock_guard<Mutex> guard(m_threadsMutex);
    joinFinished();
    m_finished.push_back(p_thread);
    ++m_finishedTotal;
    m_running.erase(p_thread);
    startPending();
  }

  const std::size_t m_limit;
  boost::mutex m_shutdownMutex;
  // Guarded by m_shutdownMutex.
  bool m_shutdown = false;
  Mutex m_threadsMutex;
  // Guarded by m_threadsMutex.
  std::set<Thread*> m_running;
  std::deque<Thread*> m_pending;
  std::deque<Thread*> m_finished;
  // Written under m_threadsMutex, read without it.
  std::atomic<std::uint64_t> m_finishedTotal{0};
};

}  // namespace kel::bench
