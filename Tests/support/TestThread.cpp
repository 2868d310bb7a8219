// SPDX-License-Identifier: MIT
#include "TestThread.hpp"

#include <pthread.h>

#include <thread>
#include <utility>

#include <boost/thread/lock_guard.hpp>

#include "ThreadCreationFaults.hpp"

namespace kel::test {

namespace {

// Shared by all TestThread objects and not reset here. Pre-increment hands out 1 first, so a 0 in
// a record means the event has not happened.
std::atomic<uint64_t> g_startCount{0};
std::atomic<uint64_t> g_finishCount{0};
std::atomic<uint64_t> g_destructionCount{0};

}  // namespace

void ConcurrencyMeter::enter() {
  const int now = ++m_now;
  int most = m_most;
  // A failed exchange reloads most, so the loop ends once another thread has stored a peak at
  // least as high: with now 3 and most 2, a rival's 4 stops it.
  while (now > most && !m_most.compare_exchange_weak(most, now)) {
  }
}

void ConcurrencyMeter::leave() { --m_now; }

void Gate::open() {
  {
    const boost::lock_guard<boost::mutex> lock(m_mutex);
    m_open = true;
  }
  // The flag was set under the mutex, so a waiter cannot miss the change between testing it and
  // going to sleep.
  m_changed.notify_all();
}

bool Gate::isOpen() const {
  const boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_open;
}

bool Gate::waitFor(std::chrono::milliseconds p_timeout) const {
  boost::unique_lock<boost::mutex> lock(m_mutex);
  // The predicate absorbs spurious wakeups, and its final value is the result; a gate already open
  // returns true without waiting.
  return m_changed.timed_wait(lock, boost::posix_time::milliseconds(p_timeout.count()),
                              [this] { return m_open; });
}

TestThread::TestThread(std::shared_ptr<ThreadRecord> p_record)
    : TestThread(std::move(p_record), Options{}) {}

TestThread::TestThread(std::shared_ptr<ThreadRecord> p_record, Options p_options)
    : m_record(std::move(p_record)), m_options(std::move(p_options)) {
  // Goes through m_record, as p_record has been moved from; the record must not be null.
  m_record->threadId = getThreadId();
}

TestThread::~TestThread() {
  m_record->finishesAtDestruction = m_record->finishes.load();
  m_record->joinedAtDestruction = wasJoined();
  m_record->destructionOrder = ++g_destructionCount;
  // Counted last, so a test that sees the count rise finds the fields above already filled in.
  ++m_record->destructions;
}

std::pair<TestThread*, std::shared_ptr<ThreadRecord>> TestThread::create(Options p_options) {
  auto record = std::make_shared<ThreadRecord>();
  return {new TestThread(record, std::move(p_options)), record};
}

void TestThread::run() {
  // Entered before started opens, and left before finished opens, so a test woken by either gate
  // reads a settled meter.
  if (m_options.meter) {
    m_options.meter->enter();
  }
  m_record->startOrder = ++g_startCount;
  m_record->creationNumber = ThreadCreationFaults::creationNumber();
  ++m_record->runs;
  m_record->started.open();
  if (m_options.work.count() != 0) {
    std::this_thread::sleep_for(m_options.work);
  }
  if (m_options.release) {
    // Short waits, so that a stop request is seen soon.
    while (!m_options.release->waitFor(std::chrono::milliseconds(1))) {
      if (m_options.honourStop && getStopFlag()) {
        m_record->sawStopFlag = true;
        break;
      }
    }
  }
  m_record->finishOrder = ++g_finishCount;
  ++m_record->finishes;
  if (m_options.meter) {
    m_options.meter->leave();
  }
  m_record->finished.open();
}

size_t ownStackSize() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
    return 0;
  }
  size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

}  // namespace kel::test
