// SPDX-License-Identifier: MIT
/// @file
/// @brief kel::thread::BoostThreadPool, which runs thread objects, at most a limit of them at a
/// time.
///
/// @code
/// kel::thread::BoostThreadPool pool(4, "Workers");      // at most 4 run at once; 0: no limit
/// const uint64_t id = pool.addPendingThread(new Worker);
/// pool.join(id);                                        // wait for that one thread
/// pool.join();                                          // wait for all, then no more adds
/// @endcode
///
/// @par Ownership
/// The pool owns every thread object handed to addPendingThread(), from that call on, also
/// when the call throws. It deletes the object: at once when the add is refused or the thread
/// is cancelled while pending, otherwise after joining it once its body has returned. The
/// caller keeps only the id and never touches the object again. Hand each object to one pool,
/// once, and never start it yourself. The pool deletes a thread object with its own locks
/// held, so a thread object's destructor must not call into its pool: a call that takes the
/// pool's locks (addPendingThread(), join(), join(id), setStopFlags(), setStopFlag(id),
/// getPendingThreads(), getRunningThreads(), a setMaximumRunningThreads() that raises or
/// removes the limit) deadlocks.
///
/// @par Running
/// Accepted threads wait in a pending queue and are started in the order they were added,
/// whenever fewer than the limit are running. The pool has no thread of its own: a thread is
/// started by whichever call frees or fills a slot, often the exit of another thread of the
/// pool, which also joins and deletes the threads that finished before it.
///
/// @par Threads
/// Every operation may be called from any thread, also while another thread waits in join().
/// join(), join(id) and the destructor wait for threads of the pool, so they must never be
/// called from a thread that runs in the same pool. join(id) may be, for another thread's id,
/// with care: a thread that waits keeps its running slot, so waiting for a thread that is
/// still pending waits forever once every slot is held by such waiters (with a limit of 1,
/// always).
///
/// @par Waiting
/// Waiting polls: join() looks every 100 ms, join(id) every 50 ms, with the pool unlocked in
/// between; a wait can end up to one period after the thread it waits for has finished. So
/// join() notices the end of a batch up to one 100 ms pause late: unless every thread of the
/// pool had finished before the call, join() returns only after at least one whole pause,
/// also for a batch that needs much less than 100 ms.
///
/// @par Stopping
/// Stopping is cooperative: the pool sets a thread's stop flag, and the thread ends when its
/// body sees it. join() sets no stop flag; call setStopFlags() or setStopFlag(id) first for a
/// quicker end. Once join(), setStopFlags() or the destructor has begun, the pool is shutting
/// down and every further add is refused.
///
/// @par Errors
/// Errors arrive as kel::Exception kinds. When a thread cannot be started (the system is out
/// of threads or memory), it stays first in the pending queue, holding no running slot, until
/// the next call into the pool that starts threads: an accepted addPendingThread(), join() and
/// join(id) (each on entry and after each of its pauses), setMaximumRunningThreads() when it
/// raises or removes the limit, and the exit of another thread of the pool. Nothing else tries
/// it again: with no such call it stays pending until setStopFlags(), setStopFlag(id) or the
/// destructor deletes it unrun. A call made by you that tried throws kel::IOException
/// "Starting of thread: ..."; a failure in the exit of another thread is reported to nobody,
/// and only the retry of a call of yours reports it, such as a waiting join()'s own retry.
///
/// A finished thread that cannot be joined (somebody else joined it, against the rule above)
/// stays first in the finished queue, and the threads that finish after it wait behind it.
/// Each later join of it fails the same way: a call of yours that tried, join(), join(id),
/// addPendingThread() or setMaximumRunningThreads(), throws what that join threw
/// (kel::IllegalStateException "The thread has already been joined!", or kel::IOException
/// "Joining of thread: ..."); the exit of another thread that tried reports it to nobody and
/// goes on: it still moves its own thread to the finished queue and starts pending threads.
/// The destructor deletes it with the rest. The process goes on in every case.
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

/// @brief Runs thread objects that it owns, at most a limit of them at a time.
///
/// Neither copyable nor assignable. See kel/thread/BoostThreadPool.hpp for ownership, who
/// runs what, waiting, stopping and errors.
class KEL_API BoostThreadPool : private boost::noncopyable {
 public:
  /// @brief A pool that runs at most p_maximumRunningThreads threads at a time.
  /// @param p_maximumRunningThreads The limit; 0 for no limit. Every limit is accepted.
  /// @param p_identifier The pool's name, quoted in its messages; also an empty one. Copied.
  BoostThreadPool(const size_t p_maximumRunningThreads, const std::string& p_identifier) noexcept;
  /// @brief Cancels the pending threads, sets the running threads' stop flags and waits until
  /// they have ended, then deletes every thread object that is left.
  ///
  /// Must not run on a thread of the pool, nor in a thread object's destructor.
  virtual ~BoostThreadPool() noexcept;

  /// @brief Takes ownership of p_thread, queues it, starts pending threads while a slot is
  /// free, then joins and deletes the finished ones.
  ///
  /// The checks run in the order below; a refused thread is disposed of (stop flag, join if
  /// started, delete).
  /// @param p_thread The thread object, created with new and not started; owned by the pool
  ///   from this call on, also when the call throws.
  /// @return The thread's id, its getThreadId(), by which the operations on one thread find it.
  /// @throws kel::IllegalArgumentException "Thread pool <identifier> is shutting down. No new
  ///   threads can be added!" once join(), setStopFlags() or the destructor has begun.
  /// @throws kel::IllegalArgumentException "Thread pool <identifier> was given a null thread!"
  /// @throws kel::IllegalArgumentException "Thread pool <identifier> was given an already
  ///   started thread!"
  /// @throws kel::IOException "Starting of thread: ..." when a pending thread cannot be
  ///   started; p_thread stays queued.
  /// @throws kel::IllegalStateException or kel::IOException of a failed join of a finished
  ///   thread (see Errors in kel/thread/BoostThreadPool.hpp); p_thread stays queued.
  uint64_t addPendingThread(BoostThread* p_thread);
  /// @brief Refuses further adds, then waits until every accepted thread has run and been
  /// joined and deleted.
  ///
  /// Sets no stop flag. Returns without a pause when nothing runs or waits to run; otherwise
  /// polls every 100 ms. A second call, on a drained pool, returns at once.
  /// @throws kel::IOException "Starting of thread: ..." of a failed retry of a pending thread.
  /// @throws kel::IllegalStateException or kel::IOException of a failed join of a finished
  ///   thread.
  /// @throws kel::IOException "Sleeping of thread: ..." when a pause fails.
  /// After a throw the pool stays shutting down and keeps its threads.
  void join();
  /// @brief Refuses further adds, deletes the pending threads unrun and sets the stop flags of
  /// the running ones. Does not wait; harmless when repeated.
  void setStopFlags() noexcept;

  /// @brief Cancels or stops one thread.
  ///
  /// Deletes it unrun when it is pending; sets its stop flag when it is running; does nothing
  /// when it has finished or is not in the pool. Starts nothing and reports nothing.
  /// @param p_threadId The id that addPendingThread() returned.
  void setStopFlag(const uint64_t p_threadId) noexcept;
  /// @brief Waits until one thread has run, then joins and deletes it; then starts pending
  /// threads and joins and deletes the finished ones.
  ///
  /// Sets no stop flag and starts no thread out of turn. Polls every 50 ms. An id that is not
  /// in the pool returns without a pause.
  /// @param p_threadId The id that addPendingThread() returned.
  /// @throws kel::IOException "Starting of thread: ..." of a failed start of a pending thread.
  /// @throws kel::IllegalStateException or kel::IOException of a failed join of a finished
  ///   thread, this one or another; the thread that failed stays in the pool.
  /// @throws kel::IOException "Sleeping of thread: ..." when a pause fails.
  void join(const uint64_t p_threadId);
  /// @brief Changes the limit.
  ///
  /// Raising or removing it starts pending threads inside the call, on the caller's thread;
  /// lowering it stops none: the next thread starts once fewer than the new limit run.
  /// Setting the same or a lower limit takes no lock.
  /// @param p_maximumRunningThreads The new limit; 0 for no limit.
  /// @throws kel::IOException "Starting of thread: ..." of a failed start, with the new limit
  ///   in force.
  /// @throws kel::IllegalStateException or kel::IOException of a failed join of a finished
  ///   thread, with the new limit in force.
  void setMaximumRunningThreads(const size_t p_maximumRunningThreads);

  /// @brief Sets the stack size of the threads that the pool starts from now on.
  ///
  /// Applies to each thread object whose own size is 0 (BoostThread::setStackSize()); an
  /// object's own size wins. Threads already started keep their stacks. Any time, from any
  /// thread; takes no lock.
  /// @param p_bytes The size in bytes, rounded up to whole pages and to the platform's minimum
  ///   as by BoostThread::setStackSize(); 0, the default, leaves it to the platform.
  /// @throws kel::IllegalArgumentException "The stack size is too large!" for 2^32 pages or
  ///   more; the size stays as it was.
  void setThreadStackSize(const size_t p_bytes);
  /// @brief The stack size for the threads the pool starts. Takes no lock.
  /// @return The size as rounded by setThreadStackSize(), in bytes; 0 for the default.
  size_t getThreadStackSize() const;

  /// @brief The number of threads waiting to be started.
  /// @return The pending threads, a failed start's included.
  size_t getPendingThreads() const;
  /// @brief The number of threads started and not yet through their exit.
  /// @return The running threads, also those whose body has returned.
  size_t getRunningThreads() const;
  /// @brief The number of threads that have finished running since construction. Takes no
  /// lock.
  /// @return The total; never decreases, and does not count threads deleted unrun.
  uint64_t getFinishedThreadsTotal() const;
  /// @brief The current limit. Takes no lock.
  /// @return The limit; 0 for no limit.
  size_t getMaximumRunningThreads() const;
  /// @brief The pool's name.
  /// @return A copy of the identifier given to the constructor.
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
  // In pages, 0 for the default; read and written without a lock.
  std::atomic<uint32_t> m_threadStackPages;
  // Written under m_threadsMutex, read without it.
  std::atomic<uint64_t> m_finishedThreadsTotal;
  // Read and written without a lock; the admission test reads it afresh each time.
  std::atomic<size_t> m_maximumRunningThreads;
  const std::string m_identifier;
};

}  // namespace kel::thread
