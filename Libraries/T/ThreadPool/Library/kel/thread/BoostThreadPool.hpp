// SPDX-License-Identifier: MIT
/// @file
/// @brief kel::thread::BoostThreadPool, which runs thread objects and jobs, at most a limit of
/// them at a time.
///
/// @code
/// kel::thread::BoostThreadPool pool(4, "Workers");      // at most 4 run at once; 0: no limit
/// const uint64_t id = pool.addPendingThread(std::make_unique<Worker>());
/// auto [sumId, sum] = pool.addPendingTask([] { return 6 * 7; });  // a job with a result
/// pool.join(id);                                        // wait for that one thread
/// std::cout << sum.get();  // 42, or what the job threw, or why it could not start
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
/// The pool deletes thread objects, and jobs that never ran, with its locks held, so neither a
/// thread object's destructor nor that of a capture of a job deleted unrun may make a call of
/// the pool that takes its locks (every member not documented to take none): it deadlocks.
///
/// @par Who runs what
/// A job is a callable given to addPendingTask(); its result, a value or any exception, goes
/// into its std::future, never out of the process. A thread object is a BoostThread subclass
/// given to addPendingThread(); an exception that escapes its run() ends the process. Both wait
/// in one pending queue and start in the order they were added, whenever fewer than the limit
/// run; the limit counts running jobs and thread objects together. Each thread object runs on
/// an operating-system thread of its own, created when it starts and joined after it ends. Jobs
/// run on the pool's worker threads, one job after another: a worker that has finished a job
/// takes the next pending job itself while the limit allows, and one with no job to take waits
/// idle for one, at most the idle time (setIdleTime()), then ends. A worker is created only when
/// a job starts and no worker is idle. Idle workers count as neither running nor pending, and
/// never outnumber a non-zero limit. A job keeps its own id and stop flag: its ThreadView reads
/// those of the job, never of the worker. What a job leaves in thread_local variables is seen by
/// the jobs that run after it on the same worker. The pool has no thread of its own besides its
/// workers: everything else is done by whichever call frees or fills a slot, often the end of
/// another job or thread object of the pool.
///
/// <table>
/// <tr><th>Event</th><th>What the pool does</th></tr>
/// <tr><td>add (addPendingThread(), addPendingTask())</td><td>queues it, then starts pending work
/// while a slot is free: a thread object on a new thread, a job on an idle worker or else a new
/// worker; then joins and deletes the thread objects that have finished</td></tr>
/// <tr><td>a job ends</td><td>its future is ready; its worker counts it finished, deletes it and
/// fills the slot: it takes a pending job itself, or starts a thread object on a new thread; with
/// nothing to take, it waits idle</td></tr>
/// <tr><td>a thread object ends</td><td>its exit, on its own thread, counts it finished, queues it
/// to be joined and deleted, and fills the slot</td></tr>
/// <tr><td>a start fails (no thread could be created)</td><td>the thread object or job stays first
/// in the queue, holding no slot, and the call that tried throws the failure (the add of a job
/// keeps it in Task::poolFailure). When nothing of the pool runs, so that no end will try again,
/// every pending job leaves the queue unrun, its future holds a copy of the failure
/// (kel::IOException "Starting of thread: ..."), and its id is no longer the pool's; thread
/// objects stay queued, in their order</td></tr>
/// <tr><td>a finished thread object cannot be joined (somebody else joined it)</td><td>it stays
/// first in the finished queue, those that finish later wait behind it, and the call that tried
/// throws the failure; the destructor deletes it with the rest</td></tr>
/// <tr><td>setStopFlag(id)</td><td>pending work is deleted unrun (a job's future: broken_promise);
/// running work has its stop flag set</td></tr>
/// <tr><td>the limit is raised or removed</td><td>pending work starts inside the call, on the
/// caller's thread</td></tr>
/// <tr><td>the limit is lowered</td><td>nothing running stops; idle workers beyond the new limit
/// end</td></tr>
/// <tr><td>a worker has waited idle for the idle time</td><td>it ends (at once with an idle time
/// of 0)</td></tr>
/// <tr><td>join()</td><td>refuses adds from then on, waits until all work has run, then ends the
/// idle workers</td></tr>
/// <tr><td>setStopFlags()</td><td>refuses adds from then on, deletes the pending work unrun, sets
/// the stop flags of the running work, and ends the idle workers</td></tr>
/// <tr><td>destruction</td><td>setStopFlags(), then join(): every worker and thread of the pool
/// has ended when it returns</td></tr>
/// </table>
///
/// The calls that start work, and so retry a failed start, are the adds, join() and join(id)
/// (on entry and after each pause), a setMaximumRunningThreads() that raises or removes the
/// limit, and the end of a job or thread object of the pool.
///
/// @par Threads
/// Every operation may be called from any thread, also while another thread waits in join().
/// join(), join(id) and the destructor wait for work of the pool: join() called on a thread of
/// the pool (a job's worker, or a thread object that the pool runs), and join(id) called by the
/// job or thread object that id names, are refused, since they could only wait forever; the
/// destructor must never run there. join(id) may wait for another job or thread object, with
/// care: a caller that waits keeps its running slot, so waiting for one that is still pending
/// waits forever once every slot is held by such waiters (with a limit of 1, always). The same
/// holds for a job that waits on the future of another job of its pool (get(), wait(), or
/// wait_for() in a loop): once every slot is held by jobs that wait so, the jobs they wait for
/// never start. Let the thread that added the jobs wait for them and hand on the results, do the
/// work a job would wait for inside that job, or give the jobs that are waited on a pool of
/// their own.
///
/// @par Waiting
/// join() and join(id) poll, with the pool unlocked between looks, so a wait can end up to one
/// period after the work it waits for has finished. A job's future offers the timed wait
/// (wait_for()) that the pool's joins do not. Idle workers block until a job is handed to them.
///
/// @par Stopping
/// Stopping is cooperative: the pool sets a job's or a thread object's stop flag, and it ends
/// when its body sees it (a job, through its ThreadView). join() sets no stop flag. Once join(),
/// setStopFlags() or the destructor has begun, the pool is shutting down and refuses adds.
///
/// @par Errors
/// Errors arrive as kel::Exception kinds, and the process goes on in every case; the table
/// above says where each failure stays. Each failure is thrown by the call of yours that tried.
#pragma once

#include <atomic>
#include <chrono>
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
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include "kel/Export.hpp"
#include "kel/thread/BoostThread.hpp"

namespace kel::thread {

/// @cond internal
namespace detail {
template <typename Callable>
class TaskThread;
class TaskThreadBase;
struct Worker;
struct PoolWorkers;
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
  /// The job's result, or what it threw; broken_promise when the job is deleted unrun; the
  /// failure of its start when nothing of the pool was left to try again.
  std::future<R> result;
  /// Null when the add went through cleanly. Otherwise the kel::Exception kind that the pool
  /// met after it had accepted the job (a failed start, or a failed join of a finished thread
  /// object), which addPendingThread() would have thrown; std::rethrow_exception() throws it.
  /// The job's own fate is in result all the same, and what else the add met stays with the
  /// pool, which tries it again and throws it from join() if it fails once more; so a caller
  /// who binds only the id and the result loses no failure of the job's.
  std::exception_ptr poolFailure;
};

/// @brief Runs thread objects that it owns and jobs given as callables, at most a limit of them
/// at a time.
///
/// Neither copyable nor assignable. See kel/thread/BoostThreadPool.hpp for ownership, who runs
/// what and what each event does, threads, waiting, stopping and errors.
class KEL_API BoostThreadPool : private boost::noncopyable {
 public:
  /// @brief A pool that runs at most p_maximumRunningThreads threads at a time.
  /// @param p_maximumRunningThreads The limit; 0 for no limit. Every limit is accepted.
  /// @param p_identifier The pool's name, quoted in its messages; also an empty one. Copied.
  BoostThreadPool(const size_t p_maximumRunningThreads, const std::string& p_identifier) noexcept;
  /// @brief Cancels the pending work, sets the stop flags of the running work and waits until it
  /// has ended, ends the idle workers, then deletes every thread object that is left.
  ///
  /// Waits out no idle time. Must not run in a thread object's destructor, nor on a thread of
  /// the pool.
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
  /// @brief Queues p_callable as a job of the pool, then starts pending work as an add does.
  ///
  /// The callable takes no argument, or a ThreadView (by value or by const reference) through
  /// which it honours stop requests; it is stored as a decayed copy (or moved in) and called
  /// once, as an lvalue, on a worker of the pool. Once it has returned or thrown, it is
  /// destroyed on that worker, outside the pool's locks, and then the future is made ready; so
  /// a reference result must not refer into its captures. A job deleted unrun leaves
  /// std::future_error (broken_promise) in its future. The job has an id of its own, from the
  /// same counter as thread objects. The id and the future are taken before the job is handed
  /// over, so the caller gets both whatever happens next; a failure after the job was accepted
  /// is not thrown but kept in Task::poolFailure.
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
  /// @brief Refuses further adds, then waits until every accepted job and thread object has run
  /// (and every thread object has been joined and deleted), then ends the idle workers.
  ///
  /// Sets no stop flag. Returns without a pause when nothing runs or waits to run; otherwise
  /// polls every 100 ms. Waits out no idle time: once no work is left, it wakes the idle
  /// workers and waits only until they have ended. A second call, on a drained pool, returns
  /// at once.
  /// @throws kel::IllegalStateException "Thread pool <identifier> cannot be joined by a thread
  ///   that it runs: Resource deadlock avoided!" on a worker of the pool or a thread object
  ///   that it runs, before anything else; the pool is left as it was.
  /// @throws kel::IOException "Starting of thread: ..." of a failed retry of pending work.
  /// @throws kel::IllegalStateException or kel::IOException of a failed join of a finished
  ///   thread object.
  /// @throws kel::IOException "Sleeping of thread: ..." when a pause fails.
  /// After a throw the pool stays shutting down and keeps what it holds.
  void join();
  /// @brief Refuses further adds, deletes the pending work unrun, sets the stop flags of the
  /// running work and wakes the idle workers to end. Does not wait; harmless when repeated.
  void setStopFlags() noexcept;

  /// @brief Cancels or stops one job or thread object.
  ///
  /// Deletes it unrun when it is pending; sets its stop flag when it is running, which reaches
  /// that job or thread object alone; does nothing when it has finished or is not in the
  /// pool. Starts nothing and reports nothing.
  /// @param p_threadId The id that addPendingThread() or addPendingTask() returned.
  void setStopFlag(const uint64_t p_threadId) noexcept;
  /// @brief Waits until one job or thread object has run (a thread object: and been joined and
  /// deleted); then starts pending work and joins and deletes the finished thread objects.
  ///
  /// Waits for that job, not for the worker that ran it. Sets no stop flag and starts nothing
  /// out of turn. Polls every 50 ms. An id that is not in the pool returns without a pause.
  /// @param p_threadId The id that addPendingThread() or addPendingTask() returned.
  /// @throws kel::IllegalStateException "Thread pool <identifier> cannot join thread <id> on
  ///   that thread itself: Resource deadlock avoided!" when called by the job or thread object
  ///   that p_threadId names, before anything else.
  /// @throws kel::IOException "Starting of thread: ..." of a failed start of pending work.
  /// @throws kel::IllegalStateException or kel::IOException of a failed join of a finished
  ///   thread object, this one or another; the one that failed stays in the pool.
  /// @throws kel::IOException "Sleeping of thread: ..." when a pause fails.
  void join(const uint64_t p_threadId);
  /// @brief Changes the limit.
  ///
  /// Raising or removing it starts pending work inside the call, on the caller's thread;
  /// lowering it stops nothing running: the next start waits until fewer than the new limit
  /// run, and idle workers beyond the new limit end. Setting the same or a lower limit takes no
  /// lock, unless idle workers must end.
  /// @param p_maximumRunningThreads The new limit; 0 for no limit.
  /// @throws kel::IOException "Starting of thread: ..." of a failed start, with the new limit
  ///   in force.
  /// @throws kel::IllegalStateException or kel::IOException of a failed join of a finished
  ///   thread, with the new limit in force.
  void setMaximumRunningThreads(const size_t p_maximumRunningThreads);

  /// @brief Sets the stack size of the threads that the pool starts from now on.
  ///
  /// Applies to each thread object whose own size is 0 (BoostThread::setStackSize()), and to
  /// the workers that run jobs; an object's own size wins. Threads already started keep their
  /// stacks; a job starts only on a worker of the size in force, and an idle worker of another
  /// size ends instead of taking it. Takes no lock.
  /// @param p_bytes The size in bytes, rounded up to whole pages and to the platform's minimum
  ///   as by BoostThread::setStackSize(); 0, the default, leaves it to the platform.
  /// @throws kel::IllegalArgumentException "The stack size is too large!" for 2^32 pages or
  ///   more; the size stays as it was.
  void setThreadStackSize(const size_t p_bytes);
  /// @brief The stack size for the threads the pool starts. Takes no lock.
  /// @return The size as rounded by setThreadStackSize(), in bytes; 0 for the default.
  size_t getThreadStackSize() const;

  /// @brief Sets how long a worker with no job to take waits idle for one before it ends.
  ///
  /// Applies at once, also to the workers that wait already: one that has waited longer ends.
  /// 0 ends a worker as soon as it has nothing to do. The default, kDefaultIdleTime, is 10 s.
  /// @param p_idleTime The idle time; neither NaN, infinite, negative nor beyond the range of
  ///   boost::posix_time. Rounded up to whole microseconds.
  /// @throws kel::IllegalArgumentException checked in this order: "Special values are not
  ///   allowed as idle time!" (NaN and the infinities), "Negative values are not allowed as idle
  ///   time!", "Out-of-range values are not allowed as idle time!"; the idle time stays as it
  ///   was.
  /// @throws std::bad_alloc when the pool cannot make room for its workers' settings, which it
  ///   does the first time it needs them; the idle time stays as it was.
  template <typename Rep, typename Period>
  void setIdleTime(const std::chrono::duration<Rep, Period>& p_idleTime);
  /// @brief How long a worker with no job waits for one before it ends. Takes no lock.
  /// @return The idle time, as rounded by setIdleTime(); kDefaultIdleTime until it is set.
  std::chrono::microseconds getIdleTime() const;

  /// The idle time of a new pool: 10 s. A worker that has just finished a job costs nothing
  /// while it waits but its stack (reserved address space, mostly untouched) and one kernel
  /// thread; keeping it saves creating and joining a thread (tens of microseconds) for every
  /// job of a program that sends jobs in bursts, and 10 s spans the pauses between bursts of
  /// programs as they are written (a request, a frame, a batch), where peers keep their idle
  /// threads from 10 s to a minute. Longer would leave threads behind in programs that use a
  /// pool for a moment and keep it; shorter would make a pool that is used every few seconds
  /// create its threads again each time.
  static constexpr std::chrono::seconds kDefaultIdleTime{10};

  /// @brief The number of jobs and thread objects waiting to be started.
  /// @return The pending work, a failed start's included.
  size_t getPendingThreads() const;
  /// @brief The number of jobs and thread objects started and not yet through their end.
  /// @return The running work, also a thread object whose body has returned; idle workers are
  ///   not counted.
  size_t getRunningThreads() const;
  /// @brief The number of jobs and thread objects that have finished running since
  /// construction. Takes no lock.
  /// @return The total; never decreases, and does not count work deleted unrun.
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
  // Installed on every thread object the pool starts; run on that thread around its body.
  void runEntryCallback(BoostThread* p_thread);
  void runExitCallback(BoostThread* p_thread) noexcept;
  void setShutdownFlag();

  // The workers' state, or null before the first job needs it (and while it cannot be made:
  // then each job starts on a thread of its own). Any thread may ask.
  detail::PoolWorkers* workers() const noexcept;
  // Run with m_threadsMutex held. Makes the workers' state if need be; null when it cannot.
  detail::PoolWorkers* makeWorkers() noexcept;
  // startPendingThreads(), where p_free, when not null, is a worker that has no job and takes
  // the first job that starts. Run with m_threadsMutex held.
  void startPendingWork(detail::Worker* p_free);
  // Starts p_job on p_free, an idle worker or a new one. Run with m_threadsMutex held.
  void startJob(detail::PoolWorkers& p_workers, detail::TaskThreadBase* p_job,
                detail::Worker* p_free);
  // The body of every worker: its jobs one after another, and the idle waits between them.
  void runWorker(detail::Worker* p_worker) noexcept;
  // With m_threadsMutex held, for a worker with nothing to take: puts it on the idle list when
  // it may wait there; false when it must end instead.
  bool startIdle(detail::PoolWorkers& p_workers, detail::Worker* p_worker);
  // Waits, from p_guard's lock, until the idle worker is handed a job, must end, or has waited
  // the idle time; off the idle list in every case. Returns with the lock held, but when it was
  // handed a job, which it may take without the lock.
  void waitIdle(detail::PoolWorkers& p_workers, detail::Worker* p_worker,
                boost::unique_lock<boost::mutex>& p_guard) noexcept;
  // Releases p_guard's lock, then wakes the worker that a job was handed to meanwhile, if
  // any. Called with the lock that allowed a deferred wake.
  void wakeDeferred(boost::unique_lock<boost::mutex>& p_guard) noexcept;
  // Ends the idle workers past p_keep, and joins the workers that have ended. Run with
  // m_threadsMutex held.
  void endIdleWorkers(detail::PoolWorkers& p_workers, size_t p_keep) noexcept;
  void joinEndedWorkers(detail::PoolWorkers& p_workers) noexcept;
  // join()'s last step: no work is left; ends every worker and waits until each has ended.
  void endWorkers(boost::unique_lock<boost::mutex>& p_guard) noexcept;
  // Refuses a join() or join(p_threadId) that could only wait forever. Run with
  // m_threadsMutex held.
  void refuseJoinFromWithin(bool p_anyThreadOfThePool, uint64_t p_threadId) const;
  void storeIdleTime(const boost::posix_time::time_duration& p_idleTime);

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
  // The pool's entry, from 1, in the process's table of workers' states, or 0 while it has
  // none; set once, under m_threadsMutex. It sits in what was padding: within a major version
  // the pool keeps its size and layout. Read by the readers of an image (tools/reader).
  std::atomic<uint16_t> m_workerSlot;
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

template <typename Rep, typename Period>
void BoostThreadPool::setIdleTime(const std::chrono::duration<Rep, Period>& p_idleTime) {
  storeIdleTime(BoostThread::pauseOf<void>(p_idleTime, detail::PauseArgument::kIdleTime));
}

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
