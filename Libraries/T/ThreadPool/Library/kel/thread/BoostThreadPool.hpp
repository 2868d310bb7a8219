// SPDX-License-Identifier: MIT
// kel/thread/BoostThreadPool.hpp - runs thread objects, at most a limit of them at a time.
//
//   kel::thread::BoostThreadPool pool(4, "Workers");      // at most 4 run at once; 0: no limit
//   const uint64_t id = pool.addPendingThread(new Worker);
//   pool.join(id);                                        // wait for that one thread
//   pool.join();                                          // wait for all, then no more adds
//
// Ownership. The pool owns every thread object handed to addPendingThread(), from that call
// on, also when the call throws. It deletes the object: at once when the add is refused or
// the thread is cancelled while pending, otherwise after joining it once its body has
// returned. The caller keeps only the id and never touches the object again. Hand each
// object to one pool, once, and never start it yourself.
//
// Running. Accepted threads wait in a pending queue and are started in the order they were
// added, whenever fewer than the limit are running. The pool has no thread of its own: a
// thread is started by whichever call frees or fills a slot, often the exit of another
// thread of the pool, which also joins and deletes the threads that finished before it.
//
// Threads. Every operation may be called from any thread, also while another thread waits
// in join(). join(), join(id) and the destructor wait for threads of the pool, so they must
// never be called from a thread that runs in the same pool. join(id) may be, for another
// thread's id, with care: a thread that waits keeps its running slot, so waiting for a thread
// that is still pending waits forever once every slot is held by such waiters (with a limit
// of 1, always).
//
// Waiting polls: join() looks every 100 ms, join(id) every 50 ms, with the pool unlocked in
// between; a wait can end up to one period after the thread it waits for has finished.
//
// Stopping is cooperative: the pool sets a thread's stop flag, and the thread ends when its
// body sees it. join() sets no stop flag; call setStopFlags() or setStopFlag(id) first for a
// quicker end. Once join(), setStopFlags() or the destructor has begun, the pool is shutting
// down and every further add is refused.
//
// Errors arrive as kel::Exception kinds. When a thread cannot be started (the system is out
// of threads or memory), it stays first in the pending queue, holding no running slot, and is
// tried again by the next start: the exit of another thread of the pool, the next add, a
// raised limit, or the next pass of a waiting join() (every 100 ms) or join(id) (every 50 ms).
// A call made by you that tried throws kel::IOException "Starting of thread: ..."; a failure
// in the exit of another thread is reported to nobody, and only the retry of a call of yours
// reports it, such as a waiting join()'s own retry. The process goes on in every case.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>

#include "kel/Export.hpp"
#include "kel/thread/BoostThread.hpp"

namespace kel::thread {

class KEL_API BoostThreadPool : private boost::noncopyable {
 public:
  // A pool that runs at most p_maximumRunningThreads threads at a time (0: no limit).
  // Every limit and every identifier, also an empty one, is accepted.
  BoostThreadPool(const size_t p_maximumRunningThreads, const std::string& p_identifier) noexcept;
  // Cancels the pending threads, sets the running threads' stop flags and waits until they
  // have ended, then deletes every thread object that is left.
  virtual ~BoostThreadPool() noexcept;

  // Takes ownership of p_thread, queues it, starts pending threads while a slot is free, and
  // returns the thread's id. Refused with kel::IllegalArgumentException, and p_thread
  // disposed of (stop flag, join if started, delete), when the pool is shutting down
  // ("Thread pool <id> is shutting down. No new threads can be added!"), when p_thread is
  // null ("... was given a null thread!") or already started ("... was given an already
  // started thread!"), checked in this order. A failed start leaves the thread queued and
  // throws kel::IOException.
  uint64_t addPendingThread(BoostThread* p_thread);
  // Refuses further adds, then waits until every accepted thread has run and been joined
  // and deleted. Sets no stop flag. Throws kel::Exception kinds of a failed join, start or
  // pause; the pool stays shutting down and keeps its threads.
  void join();
  // Refuses further adds, deletes the pending threads unrun and sets the stop flags of the
  // running ones. Does not wait.
  void setStopFlags() noexcept;

  // For the thread with p_threadId: deletes it unrun when it is pending; sets its stop flag
  // when it is running; does nothing when it has finished or is not in the pool.
  void setStopFlag(const uint64_t p_threadId) noexcept;
  // Waits until the thread with p_threadId has run, then joins and deletes it; then starts
  // pending threads and joins and deletes the finished ones. Sets no stop flag. An id that
  // is not in the pool returns without waiting. Throws kel::Exception kinds of a failed
  // join, start or pause.
  void join(const uint64_t p_threadId);
  // Changes the limit (0: no limit). Raising or removing it starts pending threads inside
  // the call; lowering it stops none: the next thread starts once fewer than the new limit
  // run. Throws kel::Exception kinds of a failed start, with the new limit in force.
  void setMaximumRunningThreads(const size_t p_maximumRunningThreads);

  size_t getPendingThreads() const;
  // Threads started and not yet through their exit, even if their body has returned.
  size_t getRunningThreads() const;
  // Threads that have finished running since construction; never decreases.
  uint64_t getFinishedThreadsTotal() const;
  size_t getMaximumRunningThreads() const;
  std::string getIdentifier() const noexcept;

 private:
  // Both run with m_threadsMutex held by the caller.
  void startPendingThreads();
  void joinFinishedThreads();
  // Installed on every thread the pool starts; run on that thread around its body.
  void runEntryCallback(BoostThread* p_thread);
  void runExitCallback(BoostThread* p_thread) noexcept;
  void setShutdownFlag();

  // Lock order: m_shutdownFlagMutex before m_threadsMutex, never the reverse.
  mutable boost::mutex m_threadsMutex;
  // Guarded by m_threadsMutex: started, exit not yet run.
  std::set<BoostThread*> m_runningThreads;
  // Guarded by m_threadsMutex: accepted, not yet started; oldest first.
  std::deque<BoostThread*> m_pendingThreads;
  // Guarded by m_threadsMutex: exit has run, not yet joined; oldest first.
  std::deque<BoostThread*> m_finishedThreads;
  // Held for the whole of addPendingThread.
  boost::mutex m_shutdownFlagMutex;
  // Guarded by m_shutdownFlagMutex; only ever goes from false to true.
  bool m_shutdownFlag;
  // Written under m_threadsMutex, read without it.
  std::atomic<uint64_t> m_finishedThreadsTotal;
  // Read and written without a lock; the admission test reads it afresh each time.
  std::atomic<size_t> m_maximumRunningThreads;
  const std::string m_identifier;
};

}  // namespace kel::thread
