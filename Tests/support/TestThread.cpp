// SPDX-License-Identifier: MIT
#include "TestThread.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include <thread>
#include <utility>

#include <boost/thread/lock_guard.hpp>

#include "ThreadCreationFaults.hpp"

namespace kel::test {

namespace {

// Runs one shared body for thread objects and pool jobs, and leaves what happened in a
// ThreadRecord that outlives them. The body enters its meter, takes a start number, opens the
// started gate, works or waits for release, then takes a finish number and opens the finished
// gate; the destructors write the last entries. The order numbers come from process-wide counters
// that are not reset, so they compare across records, and 0 means not reached yet.
std::atomic<uint64_t> g_startCount{0};
std::atomic<uint64_t> g_finishCount{0};
std::atomic<uint64_t> g_destructionCount{0};

// The body of a TestThread and of a TestJob: p_stopFlag reads the stop flag of its object.
void runBody(ThreadRecord& p_record, const TestThreadOptions& p_options,
             const std::function<bool()>& p_stopFlag) {
  if (p_options.meter) {
    p_options.meter->enter();
  }
  p_record.startOrder = ++g_startCount;
  p_record.creationNumber = ThreadCreationFaults::creationNumber();
  ++p_record.runs;
  // Opened after the start fields are written, so a test that waited on this gate can read them.
  p_record.started.open();
  if (p_options.work.count() != 0) {
    std::this_thread::sleep_for(p_options.work);
  }
  if (p_options.release) {
    // Short waits, so that a stop request is seen soon.
    while (!p_options.release->waitFor(std::chrono::milliseconds(1))) {
      // Looked at only after a wait of 1 ms timed out: a gate that is already open ends the body
      // with sawStopFlag still false, even if a stop was requested.
      if (p_options.honourStop && p_stopFlag()) {
        p_record.sawStopFlag = true;
        break;
      }
    }
  }
  p_record.finishOrder = ++g_finishCount;
  ++p_record.finishes;
  if (p_options.meter) {
    p_options.meter->leave();
  }
  // Comes last, so whoever sees this gate open finds the finish fields set and the meter already
  // left.
  p_record.finished.open();
}

// What a destructor notes in the record of its thread object or job.
void recordDestruction(ThreadRecord& p_record, bool p_joined) {
  p_record.finishesAtDestruction = p_record.finishes.load();
  p_record.joinedAtDestruction = p_joined;
  p_record.destructionOrder = ++g_destructionCount;
  // Counted last: a test that polls destructions finds the other destruction fields filled in.
  ++p_record.destructions;
}

}  // namespace

void ConcurrencyMeter::enter() {
  const int now = ++m_now;
  int most = m_most;
  // A failed exchange reloads most. With now 3 and most 2, if another thread stores 4 first, most
  // becomes 4 and the loop ends without lowering it.
  while (now > most && !m_most.compare_exchange_weak(most, now)) {
  }
}

void ConcurrencyMeter::leave() { --m_now; }

void Gate::open() {
  {
    const boost::lock_guard<boost::mutex> lock(m_mutex);
    m_open = true;
  }
  m_changed.notify_all();
}

bool Gate::isOpen() const {
  const boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_open;
}

bool Gate::waitFor(std::chrono::milliseconds p_timeout) const {
  boost::unique_lock<boost::mutex> lock(m_mutex);
  // The predicate is checked before waiting and after each wake-up, so an open gate gives true at
  // once and a spurious wake-up does not.
  return m_changed.timed_wait(lock, boost::posix_time::milliseconds(p_timeout.count()),
                              [this] { return m_open; });
}

TestThread::TestThread(std::shared_ptr<ThreadRecord> p_record)
    : TestThread(std::move(p_record), Options{}) {}

TestThread::TestThread(std::shared_ptr<ThreadRecord> p_record, Options p_options)
    : m_record(std::move(p_record)), m_options(std::move(p_options)) {
  m_record->threadId = getThreadId();
}

TestThread::~TestThread() { recordDestruction(*m_record, wasJoined()); }

std::pair<TestThread*, std::shared_ptr<ThreadRecord>> TestThread::create(Options p_options) {
  auto record = std::make_shared<ThreadRecord>();
  return {new TestThread(record, std::move(p_options)), record};
}

void TestThread::run() {
  runBody(*m_record, m_options, [this] { return getStopFlag(); });
}

Held held(bool p_honourStop) {
  auto release = std::make_shared<Gate>();
  auto [thread, record] = TestThread::create({release, p_honourStop});
  return {thread, record, release};
}

Held quick() {
  auto [thread, record] = TestThread::create();
  return {thread, record, nullptr};
}

TestJob::TestJob(std::shared_ptr<ThreadRecord> p_record, TestThreadOptions p_options)
    : m_record(std::move(p_record)), m_options(std::move(p_options)) {}

// Moving empties p_other's record pointer, so its destructor notes nothing and a job moved twice
// still counts one destruction.
TestJob::TestJob(TestJob&& p_other) noexcept
    : m_record(std::move(p_other.m_record)), m_options(std::move(p_other.m_options)) {}

TestJob::~TestJob() {
  if (m_record) {
    recordDestruction(*m_record, false);
  }
}

bool TestJob::operator()(const kel::thread::ThreadView& p_view) {
  runBody(*m_record, m_options, [&p_view] { return p_view.getStopFlag(); });
  return m_record->sawStopFlag;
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

size_t processThreads() {
  DIR* const tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    return 0;
  }
  size_t count = 0;
  while (const dirent* const entry = readdir(tasks)) {
    // Skips "." and "..": five entries mean three threads.
    count += entry->d_name[0] != '.' ? 1 : 0;
  }
  closedir(tasks);
  return count;
}

size_t processThreadsAtRest() {
  long id = 0;
  std::thread([&id] { id = syscall(SYS_gettid); }).join();
  const std::string entry = "/proc/self/task/" + std::to_string(id);
  struct stat status;
  // The result is ignored: after the default ten seconds the count is taken as it stands.
  eventually([&entry, &status] { return stat(entry.c_str(), &status) != 0; });
  return processThreads();
}

}  // namespace kel::test
