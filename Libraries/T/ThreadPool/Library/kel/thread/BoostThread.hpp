// SPDX-License-Identifier: MIT
/// @file
/// @brief kel::thread::BoostThread, an object that owns one operating-system thread.
///
/// Derive from kel::thread::BoostThread and override run(), the thread body:
///
/// @code
/// class Worker : public kel::thread::BoostThread {
///  protected:
///   void run() override {
///     while (!getStopFlag()) { /* one step of work */ }
///   }
/// };
///
/// Worker worker;
/// worker.start();     // creates the thread, which runs run()
/// worker.setStopFlag();
/// worker.join();      // waits for run() to return
/// @endcode
///
/// @par Ids
/// Every object gets a process-wide id at construction: 0 for the first object of the
/// process, then 1, 2, ... in order of construction over all derived classes, started or not.
/// Ids are never reused.
///
/// @par Threads
/// A started object has one thread of its own, which runs the body; every other operation runs
/// on its caller's thread. start(), join(), setStackSize() and the destructor are its owner's,
/// called by one thread at a time; they take no lock. getThreadId(), setStopFlag(),
/// getStopFlag() and the pauses may be called from any thread. join() and the destructor wait
/// for the object's thread, so neither may run on that thread.
///
/// @par Stopping
/// Stopping is cooperative. setStopFlag() wakes nothing: the body polls getStopFlag(), or
/// pauses with blockedSleep(), which gives up at the next slice once the flag is set.
/// Interruption of the thread library is disabled for the whole thread, so nothing else ends a
/// body early.
///
/// @par Pauses
/// sleep() and blockedSleep() take boost::posix_time durations, and std::chrono durations of
/// any integral or floating-point count. Every duration that passes the checks is paused in
/// full, however long. A std::chrono duration is paused rounded up to whole microseconds, so a
/// positive one never becomes zero (1 ns pauses 1 us). posix_time holds up to 2^63 - 3
/// microseconds, about 292,000 years: a std::chrono duration beyond that is refused, as is one
/// that the result type of blockedSleep() cannot hold. Arguments are checked before anything is
/// paused or the stop flag is read; each refusal is a kel::IllegalArgumentException
/// "<Kind> values are not allowed as <argument>!", the argument named "sleep duration" for
/// sleep() and "duration" and "interval length" for blockedSleep().
///
/// @par Errors
/// Misuse of an object's state throws kel::IllegalStateException; a failure of the thread
/// library throws kel::IOException whose message names the operation ("Starting of thread: ",
/// "Joining of thread: ", "Sleeping of thread: ") followed by the library's text. An
/// operation documented to throw only kel::Exception kinds sends any other exception that
/// reaches its boundary to std::terminate; install kel::Exception::unexpectedHandler with
/// std::set_terminate() to have it reported. An exception that escapes run() ends the process
/// the same way. The unwinding of a thread cancelled inside such an operation (pthread_cancel
/// during a pause or a join) is no exception of that kind: it passes, and only the cancelled
/// thread ends. A thread object's own thread must not be cancelled: its unwinding would reach
/// the thread main, which lets nothing out.
///
/// @par Destruction
/// Destruction sets the stop flag and, for a started object that was not joined, waits for its
/// thread. That wait runs after the derived class's destructor, so an owner joins a started
/// object before it destroys it. A pool deletes the objects it owns with its locks held: the
/// destructor of an object handed to a pool must not call into that pool (see
/// kel/thread/BoostThreadPool.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "kel/Exceptions.hpp"
#include "kel/Export.hpp"

/// @brief Thread objects and the pool that runs them.
namespace kel::thread {

class BoostThreadPool;
class ThreadView;

/// @cond internal
namespace detail {
// The argument of a pause that a check refuses; it names the argument in the message.
// kIdleTime is a pool's idle time (BoostThreadPool::setIdleTime()).
enum class PauseArgument : uint8_t { kSleepDuration, kDuration, kIntervalLength, kIdleTime };
}  // namespace detail
/// @endcond

/// @brief The abstract base of every thread: owns at most one operating-system thread, which
/// runs the derived class's run().
///
/// Neither copyable nor assignable. See kel/thread/BoostThread.hpp for ids, threads, stopping,
/// pauses, errors and destruction.
class KEL_API BoostThread : private boost::noncopyable {
 public:
  /// @brief Gives the object the next process-wide id; creates no thread.
  ///
  /// Objects may be constructed on any threads at once; each gets a distinct id.
  BoostThread();
  /// @brief Sets the stop flag; for a started object that was not joined, waits for its thread.
  ///
  /// A failure of that wait is dropped.
  virtual ~BoostThread() noexcept;

  /// @brief Creates the thread, which calls the entry callback, run() and the exit callback.
  ///
  /// Returns without waiting for the thread to begin; the thread, for its part, begins its
  /// callbacks and body only once start() has stored its handle, so that its own calls see the
  /// object started. The thread's stack has the size set by setStackSize(), else the
  /// platform's default (a pool gives its own size instead, see
  /// BoostThreadPool::setThreadStackSize()).
  /// @throws kel::IllegalStateException "The thread has already been started!" on a second
  ///   call, also after join().
  /// @throws kel::IOException "Starting of thread: ..." when the thread cannot be created; the
  ///   object is left as it was and can be started again.
  void start();
  /// @brief Waits until the thread has ended, then marks the object joined.
  ///
  /// Called once, after start() has returned.
  /// @throws kel::IllegalStateException "The thread has not been started yet!" before start(),
  ///   or "The thread has already been joined!" on a second call.
  /// @throws kel::IOException "Joining of thread: ..." when the wait fails (for instance when
  ///   called from the object's own thread); the object stays unjoined.
  void join();
  /// @brief The object's id, given at construction.
  /// @return The id: 0 for the first object of the process, then 1, 2, ...
  uint64_t getThreadId() const;

  /// @brief Pauses the calling thread, any thread, for p_duration.
  ///
  /// Zero returns at once. A long duration is paused in pauses of at most a day each. Takes no
  /// lock; a stop flag does not shorten it.
  /// @param p_duration How long to pause; neither special nor negative.
  /// @throws kel::IllegalArgumentException "Special values are not allowed as sleep duration!"
  ///   or "Negative values are not allowed as sleep duration!", in this order.
  /// @throws kel::IOException "Sleeping of thread: ..." when the pause fails.
  static void sleep(const boost::posix_time::time_duration& p_duration);
  /// @brief Pauses the calling thread for a std::chrono duration, as sleep() does for a
  /// posix_time one.
  ///
  /// @param p_duration How long to pause; neither NaN, infinite, negative nor beyond the range
  ///   of posix_time. Rounded up to whole microseconds.
  /// @throws kel::IllegalArgumentException checked in this order: "Special values are not
  ///   allowed as sleep duration!" (NaN and the infinities), "Negative values are not allowed
  ///   as sleep duration!", "Out-of-range values are not allowed as sleep duration!".
  /// @throws kel::IOException "Sleeping of thread: ..." when the pause fails.
  template <typename Rep, typename Period>
  static void sleep(const std::chrono::duration<Rep, Period>& p_duration);
  /// @brief Pauses the calling thread for p_duration in slices of at most p_interval, and
  /// gives up before the next slice once this object's stop flag is set.
  ///
  /// Meant for run(), but any thread may call it; it reads the stop flag and changes nothing. A
  /// stop request is noticed within one slice.
  /// @param p_duration How long to pause in all; neither special nor negative. Zero returns
  ///   at once.
  /// @param p_interval The longest slice; neither special, negative nor zero.
  /// @return The part of p_duration that was not slept, counted in whole slices: zero when all
  ///   of it was slept, p_duration when the flag was already set on entry.
  /// @throws kel::IllegalArgumentException checked in this order: "Special values are not
  ///   allowed as duration!", "Negative values are not allowed as duration!", "Special values
  ///   are not allowed as interval length!", "Negative values are not allowed as interval
  ///   length!", "Zero values are not allowed as interval length!".
  /// @throws kel::IOException "Sleeping of thread: ..." when a pause fails; what was slept is
  ///   then unknown.
  boost::posix_time::time_duration blockedSleep(
      const boost::posix_time::time_duration& p_duration,
      const boost::posix_time::time_duration& p_interval) const;
  /// @brief Pauses for a std::chrono duration in slices, as blockedSleep() does for posix_time
  /// ones, and counts in the caller's units.
  ///
  /// The slices and the result are worked out in the common type of the two durations; each
  /// slice is paused rounded up to whole microseconds.
  /// @param p_duration How long to pause in all; neither NaN, infinite, negative, beyond the
  ///   range of posix_time nor beyond that of the common type.
  /// @param p_interval The longest slice; as p_duration, and not zero.
  /// @return The part of p_duration that was not slept, in the common type of the two
  ///   durations, counted in whole slices.
  /// @throws kel::IllegalArgumentException checked for p_duration and then for p_interval, in
  ///   this order: "Special values are not allowed as <argument>!", "Negative values ...",
  ///   "Out-of-range values ...", and for p_interval "Zero values are not allowed as interval
  ///   length!"; the arguments are named "duration" and "interval length".
  /// @throws kel::IOException "Sleeping of thread: ..." when a pause fails.
  template <typename Rep1, typename Period1, typename Rep2, typename Period2>
  std::common_type_t<std::chrono::duration<Rep1, Period1>, std::chrono::duration<Rep2, Period2>>
  blockedSleep(const std::chrono::duration<Rep1, Period1>& p_duration,
               const std::chrono::duration<Rep2, Period2>& p_interval) const;

  /// @brief Sets the size of the thread's stack, for start().
  ///
  /// The size is rounded up to whole pages and to the platform's minimum (PTHREAD_STACK_MIN).
  /// Called before start(); an object handed to a pool may be given its size before the add,
  /// and that size wins over the pool's.
  /// @param p_bytes The size in bytes; 0, the default, leaves it to the pool that starts the
  ///   object (BoostThreadPool::setThreadStackSize()) and else to the platform.
  /// @throws kel::IllegalStateException "The stack size cannot be changed once the thread has
  ///   been started!" after a successful start().
  /// @throws kel::IllegalArgumentException "The stack size is too large!" for 2^32 pages or
  ///   more; the size stays as it was.
  void setStackSize(size_t p_bytes);
  /// @brief The stack size that start() will use or used.
  /// @return The size as rounded by setStackSize(), in bytes; 0 for the default.
  size_t getStackSize() const;

  /// @brief Asks the body to end. In any state, any number of times.
  void setStopFlag();
  /// @brief Whether the object was started.
  /// @return True from a successful start() on, also after the thread has ended and been
  ///   joined, and on the object's own thread from its first callback on.
  bool wasStarted() const;
  /// @brief Whether the object was joined.
  /// @return True once join() has finished waiting.
  bool wasJoined() const;

 protected:
  /// @brief The thread body; called once, on the object's own thread.
  ///
  /// It must not join its own object.
  virtual void run() = 0;
  /// @brief Whether a stop was requested. Takes no lock.
  /// @return True once setStopFlag() was called, or the destructor began.
  bool getStopFlag() const;

 private:
  // Only the pool installs callbacks, and claims the objects it holds.
  friend class BoostThreadPool;
  // A callable's view of the thread object that runs it reads the stop flag.
  friend class ThreadView;

  using Callback = boost::function1<void, BoostThread*>;

  // start(), with p_defaultStackPages (a pool's size) for an object whose own size is 0.
  void startWithDefaultStack(uint32_t p_defaultStackPages);
  // Stack sizes are kept in pages, so that they fit where the object has room.
  static uint32_t stackPagesFor(size_t p_bytes);
  static size_t stackBytesOf(uint32_t p_pages);
  // The pause of a std::chrono duration, rounded up to whole microseconds; refuses, naming
  // p_argument, what the posix_time overloads refuse, what posix_time cannot hold, and what
  // Result (blockedSleep()'s result type; void for none) cannot hold.
  template <typename Result, typename Rep, typename Period>
  static boost::posix_time::time_duration pauseOf(
      const std::chrono::duration<Rep, Period>& p_duration, detail::PauseArgument p_argument);
  // The largest count of Period units that Result holds.
  template <typename Result, typename Period>
  static constexpr uintmax_t largestCountIn();
  // pauseOf() for an integral count: p_count units of p_num / p_den microseconds, p_negative
  // when the count is below zero; p_fits is false when the result type cannot hold it.
  static boost::posix_time::time_duration pauseOf(bool p_negative, uintmax_t p_count,
                                                  intmax_t p_num, intmax_t p_den, bool p_fits,
                                                  detail::PauseArgument p_argument);
  // pauseOf() for a floating-point count of microseconds.
  static boost::posix_time::time_duration pauseOf(long double p_microseconds,
                                                  detail::PauseArgument p_argument);
  // Claims the object for the pool that accepts it, once and for good (m_claimedByPool);
  // false when a pool has claimed it already.
  bool claimForPool() noexcept;
  // The function the object's thread runs.
  void main() noexcept;
  void setJoined();
  // start() tells the new thread that m_thread is stored; the thread waits for that before
  // its callbacks and body, so that its own calls see the object started. The wait polls
  // m_handleState: it takes no lock and waits on no condition variable.
  void publishHandle() noexcept;
  void awaitHandle() noexcept;
  static uint64_t createThreadId();
  // Set before start(); the thread reads them without a lock.
  void setRunEntryCallback(const Callback& p_runEntryCallback) noexcept;
  void setRunExitCallback(const Callback& p_runExitCallback) noexcept;

  Callback m_runEntryCallback;
  Callback m_runExitCallback;
  // Set by any thread, read by the object's own thread. Read by the gdb extension (tools/gdb).
  std::atomic<bool> m_stopFlag;
  // Read by the gdb extension (tools/gdb).
  bool m_joined;
  // Whether m_thread is stored for the object's thread to see; see publishHandle().
  std::atomic<uint8_t> m_handleState;
  // The claim: set once, by claimForPool() for the pool that accepts the object, and never
  // cleared: that pool deletes it. It sits in what was padding, so that the object keeps its
  // size.
  std::atomic<bool> m_claimedByPool;
  // The stack size in pages, 0 for the default; fixed once started.
  uint32_t m_stackPages;
  // Read by the gdb extension (tools/gdb).
  const uint64_t m_threadId;
  // Null until start() succeeds; then kept until destruction. Read by the gdb extension
  // (tools/gdb).
  boost::scoped_ptr<boost::thread> m_thread;

  static boost::mutex m_threadIdCounterMutex;
  // Guarded by m_threadIdCounterMutex.
  static uint64_t m_threadIdCounter;
};

/// @brief A read-only view of a job, a callable of BoostThreadPool::addPendingTask(), for
/// cooperative stopping.
///
/// Made only by the library, and handed to a callable that takes one; copyable. Valid while
/// the callable runs. It shows the job's own id and stop flag, whichever worker of the pool
/// runs it.
class ThreadView {
 public:
  /// @brief Whether a stop was requested for the job (BoostThreadPool::setStopFlag(id),
  /// setStopFlags() or the pool's destructor). Takes no lock.
  /// @return True once a stop was requested.
  bool getStopFlag() const { return m_thread->getStopFlag(); }
  /// @brief The job's id, the one BoostThreadPool::addPendingTask() returned.
  /// @return The job's id.
  uint64_t getThreadId() const { return m_thread->getThreadId(); }
  /// @brief BoostThread::blockedSleep() of the job: it gives up once the job's stop flag is
  /// set.
  /// @param p_duration How long to pause in all.
  /// @param p_interval The longest slice.
  /// @return The part of p_duration that was not slept.
  /// @throws kel::IllegalArgumentException and kel::IOException as BoostThread::blockedSleep().
  boost::posix_time::time_duration blockedSleep(
      const boost::posix_time::time_duration& p_duration,
      const boost::posix_time::time_duration& p_interval) const {
    return m_thread->blockedSleep(p_duration, p_interval);
  }
  /// @brief BoostThread::blockedSleep() for std::chrono durations, of the job.
  /// @param p_duration How long to pause in all.
  /// @param p_interval The longest slice.
  /// @return The part of p_duration that was not slept, in the common type of the two.
  /// @throws kel::IllegalArgumentException and kel::IOException as BoostThread::blockedSleep().
  template <typename Rep1, typename Period1, typename Rep2, typename Period2>
  std::common_type_t<std::chrono::duration<Rep1, Period1>, std::chrono::duration<Rep2, Period2>>
  blockedSleep(const std::chrono::duration<Rep1, Period1>& p_duration,
               const std::chrono::duration<Rep2, Period2>& p_interval) const {
    return m_thread->blockedSleep(p_duration, p_interval);
  }

 private:
  // The pool makes the views of the jobs it runs.
  friend class BoostThreadPool;

  explicit ThreadView(const BoostThread& p_thread) noexcept : m_thread(&p_thread) {}

  const BoostThread* m_thread;
};

}  // namespace kel::thread

#include "kel/thread/detail/Pause.hpp"
