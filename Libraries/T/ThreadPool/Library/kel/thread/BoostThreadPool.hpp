// SPDX-License-Identifier: MIT
/// @file
/// @brief kel::thread::BoostThreadPool, which runs thread objects, at most a limit of them at a
/// time.
///
/// @code
/// kel::thread::BoostThreadPool pool(4, "Workers");      // at most 4 run at once; 0: no limit
/// const uint64_t id = pool.addPendingThread(std::make_unique<Worker>());
/// auto [sumId, sum] = pool.addPendingTask([] { return 6 * 7; });  // a job with a result
/// pool.join(id);                                        // wait for that one thread
/// std::cout << sum.get();  // 42, or what the callable threw, or why it could not start
/// pool.join();             // wait for all, then no more adds; throws what the pool failed at
/// @endcode
///
/// The two bindings leave Task::poolFailure out, and may: the future tells the job's own fate,
/// a failed start included, and what else the add met is tried again by the pool, whose join()
/// throws it if it fails once more. Keep the whole Task to act on it at once:
///
/// @code
/// auto task = pool.addPendingTask(job);
/// if (task.poolFailure) { /* back off: the system is short of threads */ }
/// @endcode
///
/// @par Ownership
/// The pool owns every thread object handed to addPendingThread(), raw or as a std::unique_ptr,
/// from that call on, also when the call throws, and deletes it: at once when the add refuses
/// it or the thread is cancelled while pending, else after joining it once its body has
/// returned. Keep the id, never the pointer; hand each object to one pool, once, and never
/// start it yourself. An object that a pool holds is refused and left with that pool; a
/// pointer to a deleted object, or to one not made with new, is undefined behaviour.
/// The pool deletes objects with its locks held, so neither a thread object's destructor nor
/// that of a capture of a job deleted unrun may make a call of the pool that takes its locks
/// (every member not documented to take none): it deadlocks.
///
/// @par Jobs as callables
/// addPendingTask() runs a callable as the body of a thread object of the pool, with the
/// pool's queue, limit, ids, stopping and stack size. What leaves the callable, a value or any
/// exception, goes into the job's std::future, never out of the process; a job deleted unrun
/// leaves its future a broken promise, and one that no start of the pool would reach any more
/// the failure of its start (see Errors). A plain BoostThread subclass keeps its rule: an
/// exception that escapes its run() ends the process.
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
/// always). The same holds for a job that waits on the future of another job of its pool
/// (get(), wait(), or wait_for() in a loop): once every slot is held by jobs that wait so,
/// the jobs they wait for never start. Let the thread that added the jobs wait for them and
/// hand on the results, do the work a job would wait for inside that job, or give the jobs
/// that are waited on a pool of their own.
///
/// @par Waiting
/// Waiting polls, with the pool unlocked between looks, so a wait can end up to one period
/// after the thread it waits for has finished. A job's future offers the timed wait
/// (wait_for()) that the pool's joins do not.
///
/// @par Stopping
/// Stopping is cooperative: the pool sets a thread's stop flag, and the thread ends when its
/// body sees it (a callable, through its ThreadView). join() sets no stop flag. Once join(),
/// setStopFlags() or the destructor has begun, the pool is shutting down and refuses adds.
///
/// @par Errors
/// Errors arrive as kel::Exception kinds, and the process goes on in every case. A thread that
/// cannot be started (the system is out of threads or memory) stays first in the pending
/// queue, holding no slot, and is tried again only by the calls that start threads: an
/// accepted add, join() and join(id) (on entry and after each pause), a
/// setMaximumRunningThreads() that raises or removes the limit, and the exit of another thread
/// of the pool; else it waits until it is deleted unrun. A job given as a callable is not left
/// to wait for such a call, which a caller who waits on its future alone may never make: when
/// a start fails and no thread of the pool runs, so that no exit will try again, every pending
/// job given as a callable leaves the queue unrun, its future holds a copy of the failure
/// (kel::IOException "Starting of thread: ..."), and its id is no longer the pool's. While a
/// thread of the pool runs, its exit is the next try, and the jobs stay queued. A finished
/// thread that cannot be joined (somebody else joined it) stays first in the finished queue, and
/// those that finish later wait behind it; the destructor deletes it with the rest. Each such
/// failure is thrown by the call of yours that tried; the exit of another thread reports it to
/// nobody, and goes on with its own work.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <type_traits>

#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>

#include "kel/Export.hpp"
#include "kel/thread/BoostThread.hpp"

namespace kel::thread {

/// @cond internal
namespace detail {
template <typename Callable>
class TaskThread;
}  // namespace detail
/// @endcond

/// @brief What BoostThreadPool::addPendingTask() hands back: the job's id, the future of its
/// result, and a failure of the pool that the add met after accepting the job.
///
/// `auto [id, result] = pool.addPendingTask(f);` binds the first two, which is enough to learn
/// what became of the job (see poolFailure); `auto task = pool.addPendingTask(f);` keeps all
/// three. Discarding it whole is a warning (`[[nodiscard]]`): the job would run unwatched.
/// @tparam R The callable's result: a value type, a reference or void.
template <typename R>
struct [[nodiscard]] Task {
  /// The job's id, by which setStopFlag(id) and join(id) find it.
  uint64_t id;
  /// The callable's result, or what it threw; broken_promise when the job is deleted unrun;
  /// the failure of its start when no thread of the pool was left to try again (see Errors).
  std::future<R> result;
  /// Null when the add went through cleanly. Otherwise the kel::Exception kind that the pool
  /// met after it had accepted the job (kel::IOException "Starting of thread: ...", or a
  /// failed join of a finished thread), which addPendingThread() would have thrown;
  /// std::rethrow_exception() throws it. The job's own fate is in result all the same: after
  /// a failed start it stays queued while a thread of the pool runs, and runs once a start
  /// succeeds; when none runs, result holds the failure too, and the job is gone. What else
  /// it reports stays with the pool (a failed start of another thread, a finished thread that
  /// cannot be joined), which tries it again and throws it from join() if it fails once more;
  /// so a caller who binds only the id and the result loses no failure of the job's.
  std::exception_ptr poolFailure;
};

/// @brief Runs thread objects that it owns, at most a limit of them at a time.
///
/// Neither copyable nor assignable. See kel/thread/BoostThreadPool.hpp for ownership, jobs as
/// callables, who runs what, waiting, stopping and errors.
class KEL_API BoostThreadPool : private boost::noncopyable {
 public:
  /// @brief A pool that runs at most p_maximumRunningThreads threads at a time.
  /// @param p_maximumRunningThreads The limit; 0 for no limit. Every limit is accepted.
  /// @param p_identifier The pool's name, quoted in its messages; also an empty one. Copied.
  BoostThreadPool(const size_t p_maximumRunningThreads, const std::string& p_identifier) noexcept;
  /// @brief Cancels the pending threads, sets the running threads' stop flags and waits until
  /// they have ended, then deletes every thread object that is left.
  ///
  /// Must not run in a thread object's destructor.
  virtual ~BoostThreadPool() noexcept;

  /// @brief Takes ownership of p_thread, queues it, starts pending threads while a slot is
  /// free, then joins and deletes the finished ones.
  ///
  /// The checks run in the order below. An object that a pool holds is left alone; any other
  /// refused object is disposed of (stop flag, join if started, delete).
  /// @param p_thread The thread object, created with new and not started.
  /// @return The thread's id, its getThreadId(), by which the operations on one thread find it.
  /// @throws kel::IllegalArgumentException "Thread pool <identifier> was given a thread that a
  ///   pool already holds!"
  /// @throws kel::IllegalArgumentException "Thread pool <identifier> is shutting down. No new
  ///   threads can be added!" once join(), setStopFlags() or the destructor has begun.
  /// @throws kel::IllegalArgumentException "Thread pool <identifier> was given a null thread!"
  /// @throws kel::IllegalArgumentException "Thread pool <identifier> was given an already
  ///   started thread!"
  /// @throws kel::IOException "Starting of thread: ..." when a pending thread cannot be
  ///   started; p_thread stays queued.
  /// @throws kel::IllegalStateException or kel::IOException of a failed join of a finished
  ///   thread; p_thread stays queued.
  uint64_t addPendingThread(BoostThread* p_thread);
  /// @brief addPendingThread() for an owned pointer: the object is released into the pool.
  ///
  /// Checks, id, ownership and what it throws are those of addPendingThread(BoostThread*); a
  /// refused object is disposed of as a refused raw pointer is. Takes the default deleter
  /// only.
  /// @param p_thread The thread object, of a class derived from BoostThread, not started; empty
  ///   is refused as a null thread.
  /// @return The thread's id.
  /// @throws kel::IllegalArgumentException and kel::IOException as addPendingThread(BoostThread*).
  template <typename T, typename Deleter>
  uint64_t addPendingThread(std::unique_ptr<T, Deleter> p_thread);
  /// @brief Runs p_callable as the body of a new thread object of the pool, queued, started
  /// and refused as addPendingThread() does with a thread object.
  ///
  /// The callable takes no argument, or a ThreadView (by value or by const reference) through
  /// which it honours stop requests; it is stored as a decayed copy (or moved in) and called
  /// once, as an lvalue. Once it has returned or thrown, it is destroyed on the job's own
  /// thread, outside the pool's locks, and then the future is made ready, before the pool
  /// joins and deletes the job's object; so a reference result must not refer into its
  /// captures. A job deleted unrun (setStopFlag(id) while pending, setStopFlags(), the
  /// destructor) leaves std::future_error (broken_promise) in its future. The id and the
  /// future are taken before the job is handed over, so the caller gets both whatever happens
  /// next. A failure after the job was accepted (its start, or a failed join of a finished
  /// thread) is not thrown but kept in Task::poolFailure. The job stays queued and runs once a
  /// start succeeds, unless a failed start leaves no thread of the pool running: then its
  /// future holds that failure (see Errors in kel/thread/BoostThreadPool.hpp).
  /// @param p_callable The job's body.
  /// @return The job's id, the future of its result, and the failure met after acceptance.
  /// @throws kel::IllegalArgumentException "Thread pool <identifier> is shutting down. No new
  ///   threads can be added!" once join(), setStopFlags() or the destructor has begun; the job
  ///   never runs.
  /// @throws std::bad_alloc, or what copying or moving p_callable throws, while the job is
  ///   made, before the pool is involved.
  template <typename Callable>
  [[nodiscard]] Task<typename detail::TaskThread<std::decay_t<Callable>>::Value> addPendingTask(
      Callable&& p_callable);
  /// @brief Refuses further adds, then waits until every accepted thread has run and been
  /// joined and deleted.
  ///
  /// Sets no stop flag. Returns without a pause when nothing runs or waits to run; otherwise
  /// polls every 100 ms. A second call, on a drained pool, returns at once.
  /// @throws kel::IOException "Starting of thread: ..." of a failed retry of a pending thread.
  /// @throws kel::IllegalStateException or kel::IOException of a failed join of a finished
  ///   thread.
  /// @throws kel::IOException "Sleeping of thread: ..." when a pause fails.
  /// After a throw the pool stays shutting down and keeps its thread objects; a failed start
  /// that left no thread of the pool running has ended its pending jobs given as callables,
  /// as Errors in kel/thread/BoostThreadPool.hpp says.
  void join();
  /// @brief Refuses further adds, deletes the pending threads unrun and sets the stop flags of
  /// the running ones. Does not wait; harmless when repeated.
  void setStopFlags() noexcept;

  /// @brief Cancels or stops one thread.
  ///
  /// Deletes it unrun when it is pending; sets its stop flag when it is running; does nothing
  /// when it has finished or is not in the pool. Starts nothing and reports nothing.
  /// @param p_threadId The id that addPendingThread() or addPendingTask() returned.
  void setStopFlag(const uint64_t p_threadId) noexcept;
  /// @brief Waits until one thread has run, then joins and deletes it; then starts pending
  /// threads and joins and deletes the finished ones.
  ///
  /// Sets no stop flag and starts no thread out of turn. Polls every 50 ms. An id that is not
  /// in the pool returns without a pause.
  /// @param p_threadId The id that addPendingThread() or addPendingTask() returned.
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
  /// Applies to each thread object whose own size is 0 (BoostThread::setStackSize()), and to
  /// every job of addPendingTask(); an object's own size wins. Threads already started keep
  /// their stacks. Takes no lock.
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
  // addPendingThread(), except that a failure after p_thread was accepted (a start or a join
  // that fails) is stored in p_failure instead of thrown; refusals are thrown.
  uint64_t acceptPendingThread(BoostThread* p_thread, std::exception_ptr& p_failure);
  // Both run with m_threadsMutex held by the caller.
  void startPendingThreads();
  void joinFinishedThreads();
  // Installed on every thread the pool starts; run on that thread around its body.
  void runEntryCallback(BoostThread* p_thread);
  void runExitCallback(BoostThread* p_thread) noexcept;
  void setShutdownFlag();

  // The view of its thread object that a job given as a callable is called with.
  template <typename>
  friend class detail::TaskThread;
  static ThreadView viewOf(const BoostThread& p_thread) noexcept { return ThreadView(p_thread); }

  // Lock order: m_shutdownFlagMutex before m_threadsMutex, never the reverse.
  mutable boost::mutex m_threadsMutex;
  // Guarded by m_threadsMutex: started, exit not yet run. Read by the gdb extension
  // (tools/gdb).
  std::set<BoostThread*> m_runningThreads;
  // Guarded by m_threadsMutex: accepted, not yet started; oldest first. Read by the gdb
  // extension (tools/gdb).
  std::deque<BoostThread*> m_pendingThreads;
  // Guarded by m_threadsMutex: exit has run, not yet joined; oldest first. Read by the gdb
  // extension (tools/gdb).
  std::deque<BoostThread*> m_finishedThreads;
  // Held for the whole of an add.
  boost::mutex m_shutdownFlagMutex;
  // Guarded by m_shutdownFlagMutex; only ever goes from false to true. Read by the gdb
  // extension (tools/gdb).
  bool m_shutdownFlag;
  // In pages, 0 for the default; read and written without a lock.
  std::atomic<uint32_t> m_threadStackPages;
  // Written under m_threadsMutex, read without it. Read by the gdb extension (tools/gdb).
  std::atomic<uint64_t> m_finishedThreadsTotal;
  // Read and written without a lock; the admission test reads it afresh each time. Read by
  // the gdb extension (tools/gdb).
  std::atomic<size_t> m_maximumRunningThreads;
  // Read by the gdb extension (tools/gdb).
  const std::string m_identifier;
};

template <typename T, typename Deleter>
uint64_t BoostThreadPool::addPendingThread(std::unique_ptr<T, Deleter> p_thread) {
  static_assert(std::is_convertible_v<T*, BoostThread*>,
                "addPendingThread() takes a std::unique_ptr to a class derived publicly from "
                "kel::thread::BoostThread");
  static_assert(std::is_same_v<Deleter, std::default_delete<T>>,
                "addPendingThread() takes a std::unique_ptr with the default deleter: the pool "
                "deletes the object with delete");
  return addPendingThread(static_cast<BoostThread*>(p_thread.release()));
}

}  // namespace kel::thread

// The machinery of jobs given as callables: the thread object that runs one, and what lets a
// Task bind its id and its result.
#include "kel/thread/detail/Task.hpp"
