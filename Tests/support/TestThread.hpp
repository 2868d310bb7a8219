// SPDX-License-Identifier: MIT
// A thread object and a callable job for tests: each records what its body did, can be held
// until a test releases it, and outlives nothing: what it saw stays in a ThreadRecord the test
// keeps, since the pool deletes the thread object, and the callable with it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "kel/thread/BoostThread.hpp"

namespace kel::test {

// A one-way signal: closed until opened, then open for good.
class Gate {
 public:
  void open();
  bool isOpen() const;
  // Waits until the gate is open; false when p_timeout passed first.
  bool waitFor(std::chrono::milliseconds p_timeout) const;

 private:
  // Boost's, not std's: these are set up by pthread_*_init, which valgrind's DRD needs to
  // see to track them; libstdc++ initialises its condition variable statically.
  mutable boost::mutex m_mutex;
  mutable boost::condition_variable m_changed;
  bool m_open = false;
};

// Counts the bodies that run at the same time, and the most seen at once.
class ConcurrencyMeter {
 public:
  void enter();
  void leave();
  int most() const { return m_most; }

 private:
  std::atomic<int> m_now{0};
  std::atomic<int> m_most{0};
};

// What one TestThread did. Shared between the test and the thread object.
struct ThreadRecord {
  std::atomic<int> runs{0};                    // bodies begun
  std::atomic<int> finishes{0};                // bodies returned
  std::atomic<int> destructions{0};            // destructor runs (a job's: its callable's)
  std::atomic<bool> sawStopFlag{false};        // the body ended because its stop flag was set
  std::atomic<uint64_t> startOrder{0};         // 1 + position among all bodies begun in the process
  std::atomic<uint64_t> finishOrder{0};        // 1 + position among all bodies returned
  std::atomic<uint64_t> destructionOrder{0};   // 1 + position among all destructions
  std::atomic<int> finishesAtDestruction{-1};  // finishes seen by the destructor
  std::atomic<bool> joinedAtDestruction{false};  // wasJoined() seen by the destructor
  std::atomic<uint64_t> creationNumber{0};       // its thread's place among all creations
  uint64_t threadId = 0;                         // the object's id, set at construction
  Gate started;                                  // opened when the body begins
  Gate finished;                                 // opened just before the body returns
};

struct TestThreadOptions {
  std::shared_ptr<Gate> release;  // null: the body returns at once
  bool honourStop = true;         // a set stop flag ends the wait for release early
  std::shared_ptr<ConcurrencyMeter> meter = nullptr;  // null: not counted
  std::chrono::microseconds work{0};  // how long the body keeps its slot, without a release
};

// The body begins, then waits until its release gate opens (if it has one) or, when it
// honours stops, until its stop flag is set; then it returns.
class TestThread : public kel::thread::BoostThread {
 public:
  using Options = TestThreadOptions;

  explicit TestThread(std::shared_ptr<ThreadRecord> p_record);
  TestThread(std::shared_ptr<ThreadRecord> p_record, Options p_options);
  ~TestThread() override;

  // A new record and a thread that writes to it.
  static std::pair<TestThread*, std::shared_ptr<ThreadRecord>> create(Options p_options = {});

  using kel::thread::BoostThread::getStopFlag;

 protected:
  void run() override;

 private:
  const std::shared_ptr<ThreadRecord> m_record;
  const Options m_options;
};

// A thread handed to a pool, seen from the test: the object (valid only while its owner keeps
// it), its record, and the gate that lets its body return (null for a quick one).
struct Held {
  TestThread* thread;
  std::shared_ptr<ThreadRecord> record;
  std::shared_ptr<Gate> release;

  uint64_t id() const { return record->threadId; }
};

// A thread whose body waits for its own release gate, or for its stop flag when it honours it.
Held held(bool p_honourStop = true);

// A thread whose body returns at once.
Held quick();

// A job for addPendingTask() whose body is a TestThread's, seen through its view, writing to
// its own record; the record's destructions count the callable's (a moved-from copy counts
// not). Its result: whether its stop flag ended its body. The pool does not know the job's id
// when it makes the callable: the test sets the record's threadId from what the add returns.
class TestJob {
 public:
  explicit TestJob(std::shared_ptr<ThreadRecord> p_record, TestThreadOptions p_options = {});
  TestJob(TestJob&& p_other) noexcept;
  TestJob(const TestJob&) = delete;
  TestJob& operator=(const TestJob&) = delete;
  TestJob& operator=(TestJob&&) = delete;
  ~TestJob();

  bool operator()(const kel::thread::ThreadView& p_view);

 private:
  std::shared_ptr<ThreadRecord> m_record;  // null once moved from
  TestThreadOptions m_options;
};

// The size of the calling thread's stack, as the system reports it; 0 when it cannot tell.
size_t ownStackSize();

// The threads of this process that the system lists now (the entries of /proc/self/task): a
// thread counts from its creation until it has exited, whether or not it was joined.
size_t processThreads();

// processThreads() once a thread created and joined here has left the list: a sanitizer's
// runtime may start a thread of its own with the first thread that the process creates, and a
// joined thread leaves the list a moment after its join. For a count to compare later ones
// with, taken while no other thread comes or goes.
size_t processThreadsAtRest();

// Waits until p_condition() holds, polling every millisecond; false after p_timeout.
template <typename Condition>
bool eventually(Condition p_condition,
                std::chrono::milliseconds p_timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + p_timeout;
  while (!p_condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kel::test
