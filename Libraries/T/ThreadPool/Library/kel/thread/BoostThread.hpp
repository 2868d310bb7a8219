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
/// @par Lifecycle
/// An object is started at most once and joined at most once, in that order. Misuse (a second
/// start, a join before start, a second join) throws kel::IllegalStateException; a failure of
/// the thread library throws kel::IOException whose message names the operation. start(),
/// join(), setStackSize() and the destructor are called by the object's owner, one thread at
/// a time; they take no lock.
///
/// @par Stopping
/// Stopping is cooperative. setStopFlag() may be called from any thread at any time; it wakes
/// nothing. The body polls getStopFlag(), or pauses with blockedSleep(), which gives up at the
/// next slice once the flag is set. Interruption of the thread library is disabled for the
/// whole thread, so nothing else ends a body early.
///
/// @par Exceptions
/// An exception that escapes run() ends the process (std::terminate). Where an operation is
/// documented to throw only kel::Exception kinds, any other exception reaching its boundary
/// ends the process the same way; install kel::Exception::unexpectedHandler with
/// std::set_terminate() to have it reported. The unwinding of a thread cancelled inside one of
/// them (pthread_cancel during a pause or a join) is no exception of that kind: it passes, and
/// only the cancelled thread ends. A thread object's own thread must not be cancelled: its
/// unwinding would reach the thread main, which lets nothing out.
///
/// @par Destruction
/// Destruction sets the stop flag and, for a started object that was not joined, waits for its
/// thread. That wait runs after the derived class's destructor, so an owner joins a started
/// object before it destroys it. Neither join() nor the destructor may be called from the
/// object's own thread: join() then throws kel::IOException. A pool deletes the objects it
/// owns with its locks held: the destructor of an object handed to a pool must not call into
/// that pool, or it waits for good (see kel/thread/BoostThreadPool.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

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

/// @brief The abstract base of every thread: owns at most one operating-system thread, which
/// runs the derived class's run().
///
/// Neither copyable nor assignable. See kel/thread/BoostThread.hpp for ids, the lifecycle,
/// stopping and destruction.
class KEL_API BoostThread : private boost::noncopyable {
 public:
  /// @brief Gives the object the next process-wide id; creates no thread.
  ///
  /// Objects may be constructed on any threads at once; each gets a distinct id.
  BoostThread();
  /// @brief Sets the stop flag; for a started object that was not joined, waits for its thread.
  ///
  /// A failure of that wait is dropped. Must not run on the object's own thread.
  virtual ~BoostThread() noexcept;

  /// @brief Creates the thread, which calls the entry callback, run() and the exit callback.
  ///
  /// Returns without waiting for the thread to begin; the thread, for its part, begins its
  /// callbacks and body only once start() has stored its handle, so that its own calls see the
  /// object started. The thread's stack has the size set by setStackSize(), else the
  /// platform's default (a pool gives its own size instead, see
  /// BoostThreadPool::setThreadStackSize()). Called by the owner only.
  /// @throws kel::IllegalStateException "The thread has already been started!" on a second
  ///   call, also after join().
  /// @throws kel::IOException "Starting of thread: " followed by the thread library's text,
  ///   when the thread cannot be created; the object is left as it was and can be started
  ///   again.
  void start();
  /// @brief Waits until the thread has ended, then marks the object joined.
  ///
  /// Called by the owner only, once, after start() has returned.
  /// @throws kel::IllegalStateException "The thread has not been started yet!" before start(),
  ///   or "The thread has already been joined!" on a second call.
  /// @throws kel::IOException "Joining of thread: " followed by the thread library's text,
  ///   when the wait fails (for instance when called from the object's own thread); the object
  ///   stays unjoined.
  void join();
  /// @brief The object's id, given at construction. From any thread.
  /// @return The id: 0 for the first object of the process, then 1, 2, ...
  uint64_t getThreadId() const;

  /// @brief Pauses the calling thread, any thread, for p_duration.
  ///
  /// Zero returns at once. Every duration the type holds is paused in full: a long one in
  /// pauses of at most a day each. Takes no lock; a stop flag does not shorten it.
  /// @param p_duration How long to pause; neither special nor negative.
  /// @throws kel::IllegalArgumentException "Special values are not allowed as sleep duration!"
  ///   or "Negative values are not allowed as sleep duration!", before anything is paused.
  /// @throws kel::IOException "Sleeping of thread: " followed by the thread library's text,
  ///   when the pause fails.
  static void sleep(const boost::posix_time::time_duration& p_duration);
  /// @brief Pauses the calling thread for p_duration in slices of at most p_interval, and
  /// gives up before the next slice once this object's stop flag is set.
  ///
  /// A stop request is noticed within one slice. Durations and intervals of any length are
  /// paused in full, as by sleep(). Meant for run(), but any thread may call it; it reads the
  /// stop flag and changes nothing.
  /// @param p_duration How long to pause in all; neither special nor negative. Zero returns
  ///   at once.
  /// @param p_interval The longest slice; neither special, negative nor zero.
  /// @return The part of p_duration that was not slept, counted in whole slices: zero when all
  ///   of it was slept, p_duration when the flag was already set on entry.
  /// @throws kel::IllegalArgumentException checked in this order, before the stop flag is
  ///   read: "Special values are not allowed as duration!", "Negative values are not allowed
  ///   as duration!", "Special values are not allowed as interval length!", "Negative values
  ///   are not allowed as interval length!", "Zero values are not allowed as interval length!".
  /// @throws kel::IOException "Sleeping of thread: " followed by the thread library's text,
  ///   when a pause fails; what was slept is then unknown.
  boost::posix_time::time_duration blockedSleep(
      const boost::posix_time::time_duration& p_duration,
      const boost::posix_time::time_duration& p_interval) const;

  /// @brief Sets the size of the thread's stack, for start().
  ///
  /// The size is rounded up to whole pages and to the platform's minimum (PTHREAD_STACK_MIN).
  /// Called by the owner only, before start(); an object handed to a pool may be given its
  /// size before the add, and that size wins over the pool's.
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

  /// @brief Asks the body to end. From any thread, in any state, any number of times.
  ///
  /// Wakes nothing: the body notices the flag at its next look.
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
  /// An exception that escapes it ends the process. It must not join its own object.
  virtual void run() = 0;
  /// @brief Whether a stop was requested. From any thread; takes no lock.
  /// @return True once setStopFlag() was called, or the destructor began.
  bool getStopFlag() const;

 private:
  // Only the pool installs callbacks.
  friend class BoostThreadPool;

  using Callback = boost::function1<void, BoostThread*>;

  // start(), with p_defaultStackPages (a pool's size) for an object whose own size is 0.
  void startWithDefaultStack(uint32_t p_defaultStackPages);
  // Stack sizes are kept in pages, so that they fit where the object has room.
  static uint32_t stackPagesFor(size_t p_bytes);
  static size_t stackBytesOf(uint32_t p_pages);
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
  // Set by any thread, read by the object's own thread.
  std::atomic<bool> m_stopFlag;
  bool m_joined;
  // Whether m_thread is stored for the object's thread to see; see publishHandle().
  std::atomic<uint8_t> m_handleState;
  // The stack size in pages, 0 for the default; fixed once started.
  uint32_t m_stackPages;
  const uint64_t m_threadId;
  // Null until start() succeeds; then kept until destruction.
  boost::scoped_ptr<boost::thread> m_thread;

  static boost::mutex m_threadIdCounterMutex;
  // Guarded by m_threadIdCounterMutex.
  static uint64_t m_threadIdCounter;
};

}  // namespace kel::thread
