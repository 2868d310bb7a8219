// SPDX-License-Identifier: MIT
#include "kel/thread/BoostThread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>

#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>

#include "KindsOnly.hpp"

namespace kel::thread {

namespace {

// m_handleState: start() has not stored the handle yet, or it has.
enum HandleState : uint8_t { kHandleUnpublished, kHandlePublished };

// How the object's thread waits for start() to store its handle, which it needs only when
// start() was preempted between creating the thread and storing the handle: first a few
// quick looks, for a creator that is about to store it; then the CPU is offered to others,
// the preempted creator among them; then pauses, for a creator that waits for a CPU on a
// loaded machine.
constexpr int kHandleSpins = 64;
constexpr int kHandleYields = 64;
const boost::posix_time::time_duration handlePause = boost::posix_time::microseconds(100);

// The longest pause posix_time holds: the tick counts above it are its special values.
constexpr int64_t kLongestPauseTicks = std::numeric_limits<int64_t>::max() - 2;

// The names of the pause arguments in the refusals' messages, in the order of
// detail::PauseArgument, which indexes them.
const char* const kArgumentNames[] = {"sleep duration", "duration", "interval length", "idle time"};
static_assert(sizeof(kArgumentNames) / sizeof(kArgumentNames[0]) ==
                  static_cast<size_t>(detail::PauseArgument::kIdleTime) + 1,
              "every pause argument has a name");

// The name of p_argument in a refusal's message.
const char* nameOf(const detail::PauseArgument p_argument) {
  return kArgumentNames[static_cast<size_t>(p_argument)];
}

// Every refused pause argument, of either duration kind: kel::IllegalArgumentException
// "<p_kind> values are not allowed as <argument>!".
[[noreturn]] void refuse(const char* p_kind, const detail::PauseArgument p_argument) {
  throw IllegalArgumentException(
      std::string(p_kind) + " values are not allowed as " + nameOf(p_argument) + "!", __FILE__,
      __LINE__);
}

// The last check of every pause argument, after special, negative and out-of-range: a zero
// interval is refused.
boost::posix_time::time_duration checkedPause(const int64_t p_ticks,
                                              const detail::PauseArgument p_argument) {
  if (p_ticks == 0 && p_argument == detail::PauseArgument::kIntervalLength) {
    refuse("Zero", p_argument);
  }
  return boost::posix_time::microseconds(p_ticks);
}

void checkDuration(const boost::posix_time::time_duration& p_duration,
                   const detail::PauseArgument p_argument) {
  if (p_duration.is_special()) {
    refuse("Special", p_argument);
  }
  if (p_duration.is_negative()) {
    refuse("Negative", p_argument);
  }
  checkedPause(p_duration.ticks(), p_argument);
}

// 128 bits hold the product of any count and any ratio's numerator.
__extension__ typedef unsigned __int128 WideCount;

}  // namespace

boost::mutex BoostThread::m_threadIdCounterMutex;
uint64_t BoostThread::m_threadIdCounter = 0;

// Within a major version the object keeps its size: programs derive from it.
#if defined(__x86_64__) && defined(__linux__) && defined(__GLIBCXX__) && !defined(_GLIBCXX_DEBUG)
static_assert(sizeof(BoostThread) == 96, "BoostThread changed its size");
#endif

BoostThread::BoostThread()
    : m_stopFlag(false),
      m_joined(false),
      m_handleState(kHandleUnpublished),
      m_claimedByPool(false),
      m_stackPages(0),
      m_threadId(createThreadId()) {}

BoostThread::~BoostThread() noexcept {
  setStopFlag();
  if (wasStarted() && !wasJoined()) {
    try {
      m_thread->join();
    } catch (const std::exception&) {
      // Nothing can be reported from a destructor.
    }
  }
}

void BoostThread::start() { startWithDefaultStack(0); }

void BoostThread::startWithDefaultStack(const uint32_t p_defaultStackPages) {
  kindsOnly([this, p_defaultStackPages] {
    if (wasStarted()) {
      throw IllegalStateException("The thread has already been started!", __FILE__, __LINE__);
    }
    try {
      boost::thread::attributes attributes;
      // 0 keeps the platform's default.
      attributes.set_stack_size(
          stackBytesOf(m_stackPages != 0 ? m_stackPages : p_defaultStackPages));
      // The handle is stored only once the thread exists, so a failed start leaves the
      // object startable.
      m_thread.reset(new boost::thread(attributes, boost::bind(&BoostThread::main, this)));
    } catch (const std::exception& e) {
      throw IOException(std::string("Starting of thread: ") + e.what(), __FILE__, __LINE__);
    }
    publishHandle();
  });
}

void BoostThread::join() {
  kindsOnly([this] {
    if (!wasStarted()) {
      throw IllegalStateException("The thread has not been started yet!", __FILE__, __LINE__);
    }
    if (wasJoined()) {
      throw IllegalStateException("The thread has already been joined!", __FILE__, __LINE__);
    }
    try {
      m_thread->join();
    } catch (const std::exception& e) {
      throw IOException(std::string("Joining of thread: ") + e.what(), __FILE__, __LINE__);
    }
    setJoined();
  });
}

uint64_t BoostThread::getThreadId() const { return m_threadId; }

void BoostThread::sleep(const boost::posix_time::time_duration& p_duration) {
  kindsOnly([&p_duration] {
    checkDuration(p_duration, detail::PauseArgument::kSleepDuration);
    // Boost turns a pause into a deadline counted in nanoseconds, which overflows for durations
    // of a few centuries. Pausing at most a day at a time keeps every deadline in range and
    // still pauses for the whole duration, however long.
    const boost::posix_time::time_duration longestPause = boost::posix_time::hours(24);
    try {
      boost::posix_time::time_duration remaining = p_duration;
      do {
        const boost::posix_time::time_duration pause =
            remaining > longestPause ? longestPause : remaining;
        boost::this_thread::sleep(pause);
        remaining -= pause;
      } while (remaining.ticks() != 0);
    } catch (const std::exception& e) {
      throw IOException(std::string("Sleeping of thread: ") + e.what(), __FILE__, __LINE__);
    }
  });
}

boost::posix_time::time_duration BoostThread::blockedSleep(
    const boost::posix_time::time_duration& p_duration,
    const boost::posix_time::time_duration& p_interval) const {
  return kindsOnly([&] {
    checkDuration(p_duration, detail::PauseArgument::kDuration);
    checkDuration(p_interval, detail::PauseArgument::kIntervalLength);
    // The result counts nominal slices, not clock time.
    boost::posix_time::time_duration remaining = p_duration;
    while (!getStopFlag() && remaining.ticks() != 0) {
      const boost::posix_time::time_duration interval =
          remaining > p_interval ? p_interval : remaining;
      remaining -= interval;
      sleep(interval);
    }
    return remaining;
  });
}

boost::posix_time::time_duration BoostThread::pauseOf(const bool p_negative,
                                                      const uintmax_t p_count, const intmax_t p_num,
                                                      const intmax_t p_den, const bool p_fits,
                                                      const detail::PauseArgument p_argument) {
  return kindsOnly([&] {
    if (p_negative) {
      refuse("Negative", p_argument);
    }
    // Rounded up: a positive duration never pauses for less, and never for nothing.
    const WideCount scaled = static_cast<WideCount>(p_count) * static_cast<WideCount>(p_num);
    const WideCount den = static_cast<WideCount>(p_den);
    const WideCount ticks = scaled / den + (scaled % den != 0 ? 1 : 0);
    if (!p_fits || ticks > static_cast<WideCount>(kLongestPauseTicks)) {
      refuse("Out-of-range", p_argument);
    }
    return checkedPause(static_cast<int64_t>(ticks), p_argument);
  });
}

boost::posix_time::time_duration BoostThread::pauseOf(const long double p_microseconds,
                                                      const detail::PauseArgument p_argument) {
  return kindsOnly([&] {
    // x - x is NaN for NaN and for both infinities, and zero for every finite x. Unlike
    // std::isinf(), it compares with no largest long double, which a machine emulator that
    // computes long double in double precision (valgrind) takes for an infinity.
    if (std::isnan(p_microseconds - p_microseconds)) {
      refuse("Special", p_argument);
    }
    if (p_microseconds < 0) {
      refuse("Negative", p_argument);
    }
    const long double ticks = std::ceil(p_microseconds);
    // 2^63 is exact in every floating-point type; below it the conversion is exact too.
    if (!(ticks < std::ldexp(1.0L, 63)) || static_cast<int64_t>(ticks) > kLongestPauseTicks) {
      refuse("Out-of-range", p_argument);
    }
    return checkedPause(static_cast<int64_t>(ticks), p_argument);
  });
}

void BoostThread::setStackSize(const size_t p_bytes) {
  kindsOnly([this, p_bytes] {
    if (wasStarted()) {
      throw IllegalStateException(
          "The stack size cannot be changed once the thread has been started!", __FILE__, __LINE__);
    }
    m_stackPages = stackPagesFor(p_bytes);
  });
}

size_t BoostThread::getStackSize() const { return stackBytesOf(m_stackPages); }

uint32_t BoostThread::stackPagesFor(const size_t p_bytes) {
  if (p_bytes == 0) {
    return 0;
  }
  const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
  const size_t bytes = p_bytes < minimum ? minimum : p_bytes;
  const size_t pages = bytes / pageSize + (bytes % pageSize != 0 ? 1 : 0);
  if (pages > std::numeric_limits<uint32_t>::max()) {
    throw IllegalArgumentException("The stack size is too large!", __FILE__, __LINE__);
  }
  return static_cast<uint32_t>(pages);
}

size_t BoostThread::stackBytesOf(const uint32_t p_pages) {
  return static_cast<size_t>(p_pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void BoostThread::setStopFlag() { m_stopFlag = true; }

bool BoostThread::wasStarted() const { return m_thread != nullptr; }

bool BoostThread::wasJoined() const { return m_joined; }

bool BoostThread::getStopFlag() const { return m_stopFlag; }

bool BoostThread::claimForPool() noexcept {
  bool claimed = false;
  return m_claimedByPool.compare_exchange_strong(claimed, true);
}

void BoostThread::main() noexcept {
  const boost::this_thread::disable_interruption interruptionDisabled;
  awaitHandle();
  if (m_runEntryCallback) {
    m_runEntryCallback(this);
  }
  run();
  if (m_runExitCallback) {
    m_runExitCallback(this);
  }
}

void BoostThread::setJoined() { m_joined = true; }

void BoostThread::publishHandle() noexcept {
  m_handleState.store(kHandlePublished, std::memory_order_release);
}

void BoostThread::awaitHandle() noexcept {
  // Almost always the handle is there already, and this one load is all it costs.
  // The count stops at the pauses, so that a wait of any length never overflows it.
  for (int look = 0; m_handleState.load(std::memory_order_acquire) != kHandlePublished;) {
    if (look < kHandleSpins) {
      ++look;
      continue;
    }
    if (look < kHandleSpins + kHandleYields) {
      ++look;
      boost::this_thread::yield();
      continue;
    }
    try {
      sleep(handlePause);
    } catch (const Exception&) {
      // A pause that fails only makes this wait busier.
      boost::this_thread::yield();
    }
  }
}

uint64_t BoostThread::createThreadId() {
  const boost::lock_guard<boost::mutex> guard(m_threadIdCounterMutex);
  return m_threadIdCounter++;
}

void BoostThread::setRunEntryCallback(const Callback& p_runEntryCallback) noexcept {
  m_runEntryCallback = p_runEntryCallback;
}

void BoostThread::setRunExitCallback(const Callback& p_runExitCallback) noexcept {
  m_runExitCallback = p_runExitCallback;
}

}  // namespace kel::thread
