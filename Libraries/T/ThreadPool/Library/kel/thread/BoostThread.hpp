// SPDX-License-Identifier: MIT
// kel/thread/BoostThread.hpp - an object that owns one operating-system thread.
//
// Derive from kel::thread::BoostThread and override run(), the thread body:
//
//   class Worker : public kel::thread::BoostThread {
//    protected:
//     void run() override {
//       while (!getStopFlag()) { /* one step of work */ }
//     }
//   };
//
//   Worker worker;
//   worker.start();     // creates the thread, which runs run()
//   worker.setStopFlag();
//   worker.join();      // waits for run() to return
//
// Ids. Every object gets a process-wide id at construction: 0 for the first object of the
// process, then 1, 2, ... in order of construction over all derived classes, started or not.
// Ids are never reused.
//
// Lifecycle. An object is started at most once and joined at most once, in that order.
// Misuse (a second start, a join before start, a second join) throws
// kel::IllegalStateException; a failure of the thread library throws kel::IOException whose
// message names the operation. start(), join() and the destructor are called by the
// object's owner, one thread at a time; they take no lock.
//
// Stopping is cooperative. setStopFlag() may be called from any thread at any time; it
// wakes nothing. The body polls getStopFlag(), or pauses with blockedSleep(), which gives
// up at the next slice once the flag is set. Interruption of the thread library is
// disabled for the whole thread, so nothing else ends a body early.
//
// Exceptions. An exception that escapes run() ends the process (std::terminate). Where an
// operation is documented to throw only kel::Exception kinds, any other exception reaching
// its boundary ends the process the same way. The unwinding of a thread cancelled inside one
// of them (pthread_cancel during a pause or a join) is no exception of that kind: it passes,
// and only the cancelled thread ends. A thread object's own thread must not be cancelled:
// its unwinding would reach the thread main, which lets nothing out.
//
// Destruction sets the stop flag and, for a started object that was not joined, waits for
// its thread. That wait runs after the derived class's destructor, so an owner joins a
// started object before it destroys it. Neither join() nor the destructor may be called
// from the object's own thread: join() then throws kel::IOException.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "kel/Exceptions.hpp"
#include "kel/Export.hpp"

namespace kel::thread {

class BoostThreadPool;

class KEL_API BoostThread : private boost::noncopyable {
 public:
  // Gives the object its id; creates no thread.
  BoostThread();
  // Sets the stop flag; for a started object that was not joined, waits for its thread.
  virtual ~BoostThread() noexcept;

  // Creates the thread, which calls the entry callback, run() and the exit callback.
  // Returns without waiting for the thread to begin; the thread, for its part, begins its
  // callbacks and body only once start() has stored its handle, so that its own calls see the
  // object started.
  // Throws kel::IllegalStateException "The thread has already been started!" on a second
  // call (also after join()), and kel::IOException "Starting of thread: ..." when the
  // thread cannot be created; the object can then be started again.
  void start();
  // Waits until the thread has ended, then marks the object joined.
  // Throws kel::IllegalStateException "The thread has not been started yet!" or
  // "The thread has already been joined!", and kel::IOException "Joining of thread: ..."
  // when the wait fails (for instance when called from the object's own thread).
  void join();
  uint64_t getThreadId() const;

  // Pauses the calling thread, any thread, for p_duration. Zero returns at once. Every
  // duration the type holds is paused in full: a long one in pauses of at most a day each.
  // Throws kel::IllegalArgumentException for a special or negative duration, and
  // kel::IOException "Sleeping of thread: ..." when the pause fails.
  static void sleep(const boost::posix_time::time_duration& p_duration);
  // Pauses the calling thread for p_duration in slices of at most p_interval, and gives up
  // before the next slice once this object's stop flag is set. Returns the part of
  // p_duration that was not slept, counted in whole slices: zero when all of it was slept,
  // p_duration when the flag was already set. A stop request is noticed within one slice.
  // Durations and intervals of any length are paused in full, as by sleep().
  // Throws kel::IllegalArgumentException for a special or negative duration or interval,
  // or a zero interval, and kel::IOException "Sleeping of thread: ..." when a pause fails.
  boost::posix_time::time_duration blockedSleep(
      const boost::posix_time::time_duration& p_duration,
      const boost::posix_time::time_duration& p_interval) const;

  // Asks the body to end. From any thread, in any state, any number of times.
  void setStopFlag();
  // True from a successful start() on, also after the thread has ended and been joined, and
  // on the object's own thread from its first callback on.
  bool wasStarted() const;
  // True once join() has finished waiting.
  bool wasJoined() const;

 protected:
  // The thread body; called once, on the object's own thread.
  virtual void run() = 0;
  // True once a stop was requested.
  bool getStopFlag() const;

 private:
  // Only the pool installs callbacks.
  friend class BoostThreadPool;

  using Callback = boost::function1<void, BoostThread*>;

  // The function the object's thread runs.
  void main() noexcept;
  void setJoined();
  // start() tells the new thread that m_thread is stored; the thread waits for that before
  // its callbacks and body, so that its own calls see the object started.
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
  const uint64_t m_threadId;
  // Null until start() succeeds; then kept until destruction.
  boost::scoped_ptr<boost::thread> m_thread;

  static boost::mutex m_threadIdCounterMutex;
  // Guarded by m_threadIdCounterMutex.
  static uint64_t m_threadIdCounter;
};

}  // namespace kel::thread
