// SPDX-License-Identifier: MIT
// Tests of kel::thread::BoostThread: ids, start and join, the stop flag, destruction, and
// the two pauses.
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include "KelTestMacros.hpp"
#include "PauseProbe.hpp"
#include "TestThread.hpp"
#include "ThreadCreationFaults.hpp"
#include "kel/thread/BoostThread.hpp"

namespace {

using Duration = boost::posix_time::time_duration;
using boost::posix_time::milliseconds;
using Clock = std::chrono::steady_clock;
using kel::test::PauseProbe;
using kel::test::ScopedPauseProbe;

}  // namespace

namespace {

using kel::test::Gate;
using kel::test::ownStackSize;
using kel::test::TestThread;
using kel::test::ThreadRecord;

// A thread whose body is a function given at construction.
class FunctionThread : public kel::thread::BoostThread {
 public:
  using Body = std::function<void(FunctionThread&)>;
  explicit FunctionThread(Body p_body = {}) : m_body(std::move(p_body)) {}
  using kel::thread::BoostThread::getStopFlag;

 protected:
  void run() override {
    // A copy: the destructor test keeps the body running after this part is destroyed.
    const Body body = m_body;
    if (body) {
      body(*this);
    }
  }

 private:
  const Body m_body;
};

constexpr std::chrono::seconds kPatience(10);

// A generous bound for "returns at once", so that a loaded machine does not fail it.
constexpr std::chrono::milliseconds kAtOnce(1000);

std::chrono::milliseconds elapsedSince(Clock::time_point p_start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - p_start);
}

// ---------------------------------------------------------------------------------------
// Ids.

TEST(BoostThreadDeathTest, FirstObjectOfAProcessHasIdZeroAndTheNextOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs only this test, so these are the process's first thread objects.
  EXPECT_EXIT(
      {
        const FunctionThread first;
        const FunctionThread second;
        std::fprintf(stderr, "ids %llu %llu\n",
                     static_cast<unsigned long long>(first.getThreadId()),
                     static_cast<unsigned long long>(second.getThreadId()));
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "ids 0 1\n");
}

TEST(BoostThreadTest, IdsFollowConstructionOrderAndAreNeverReused) {
  uint64_t destroyedId = 0;
  {
    const FunctionThread destroyed;
    destroyedId = destroyed.getThreadId();
  }
  const FunctionThread next;
  auto record = std::make_shared<ThreadRecord>();
  const TestThread ofAnotherClass(record);
  const FunctionThread last;
  EXPECT_EQ(next.getThreadId(), destroyedId + 1);
  EXPECT_EQ(ofAnotherClass.getThreadId(), destroyedId + 2);
  EXPECT_EQ(last.getThreadId(), destroyedId + 3);
}

TEST(BoostThreadTest, ObjectsConstructedConcurrentlyGetDistinctIds) {
  constexpr size_t kThreads = 4;
  constexpr size_t kPerThread = 500;
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t index = 0; index < kThreads; ++index) {
    threads.emplace_back([&, index] {
      while (!go) {
        std::this_thread::yield();
      }
      for (size_t count = 0; count < kPerThread; ++count) {
        ids[index].push_back(FunctionThread().getThreadId());
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::set<uint64_t> distinct;
  for (const std::vector<uint64_t>& some : ids) {
    // Each thread sees its own objects in increasing order.
    EXPECT_TRUE(std::is_sorted(some.begin(), some.end()));
    distinct.insert(some.begin(), some.end());
  }
  ASSERT_EQ(distinct.size(), kThreads * kPerThread);
  // Nothing else constructs objects meanwhile, so the ids form one unbroken run.
  EXPECT_EQ(*distinct.rbegin() - *distinct.begin() + 1, kThreads * kPerThread);
}

// ---------------------------------------------------------------------------------------
// start and join.

enum class Step { kStart, kJoin };

void perform(kel::thread::BoostThread& p_thread, Step p_step) {
  if (p_step == Step::kStart) {
    p_thread.start();
  } else {
    p_thread.join();
  }
}

struct MisuseCase {
  const char* name;
  std::vector<Step> before;  // done first, successfully
  Step misuse;
  const char* message;
};

TEST(BoostThreadTest, MisuseOfStartAndJoinThrowsAndChangesNothing) {
  const MisuseCase cases[] = {
      {"join before start", {}, Step::kJoin, "The thread has not been started yet!"},
      {"second start", {Step::kStart}, Step::kStart, "The thread has already been started!"},
      {"start after join",
       {Step::kStart, Step::kJoin},
       Step::kStart,
       "The thread has already been started!"},
      {"second join",
       {Step::kStart, Step::kJoin},
       Step::kJoin,
       "The thread has already been joined!"},
  };
  for (const MisuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = std::make_shared<Gate>();
    auto record = std::make_shared<ThreadRecord>();
    TestThread thread(record, {release, false});
    for (const Step step : c.before) {
      if (step == Step::kJoin) {
        release->open();
      }
      perform(thread, step);
    }
    const bool wasStarted = thread.wasStarted();
    const bool wasJoined = thread.wasJoined();

    EXPECT_KEL_THROW(perform(thread, c.misuse), kel::IllegalStateException, c.message);
    EXPECT_EQ(thread.wasStarted(), wasStarted);
    EXPECT_EQ(thread.wasJoined(), wasJoined);
    EXPECT_FALSE(thread.getStopFlag());
    if (wasStarted && !wasJoined) {
      // The thread started first still runs its one body.
      EXPECT_TRUE(record->started.waitFor(kPatience));
      EXPECT_FALSE(record->finished.isOpen());
    }

    // The object is still usable: bring it to its end.
    release->open();
    if (!thread.wasStarted()) {
      thread.start();
    }
    if (!thread.wasJoined()) {
      thread.join();
    }
    EXPECT_EQ(record->runs, 1);
    EXPECT_EQ(record->finishes, 1);
  }
}

TEST(BoostThreadTest, FailedStartLeavesTheObjectStartable) {
  auto record = std::make_shared<ThreadRecord>();
  TestThread thread(record);
  {
    kel::test::ScopedThreadCreationFaults faults;
    kel::test::ThreadCreationFaults::failNext(1);
    EXPECT_KEL_THROW(thread.start(), kel::IOException, kel::test::kStartFailure);
    EXPECT_EQ(kel::test::ThreadCreationFaults::injected(), 1u);
    EXPECT_FALSE(thread.wasStarted());
    EXPECT_FALSE(thread.wasJoined());
    EXPECT_KEL_THROW(thread.join(), kel::IllegalStateException,
                     "The thread has not been started yet!");

    thread.start();
  }
  EXPECT_TRUE(thread.wasStarted());
  thread.join();
  EXPECT_TRUE(thread.wasJoined());
  EXPECT_EQ(record->runs, 1);
}

TEST(BoostThreadTest, JoinFromItsOwnThreadThrowsInsteadOfHanging) {
  Gate startReturned;
  std::string message;
  std::string kind;
  FunctionThread thread([&](FunctionThread& p_self) {
    if (!startReturned.waitFor(kPatience)) {
      return;
    }
    try {
      p_self.join();
      kind = "nothing";
    } catch (const kel::Exception& e) {
      kind = e.what();
      message = e.getMsg();
    }
  });
  thread.start();
  startReturned.open();
  thread.join();

  EXPECT_EQ(kind, "kel::IOException");
  const std::string prefix = "Joining of thread: ";
  EXPECT_EQ(message.substr(0, prefix.size()), prefix);
  EXPECT_GT(message.size(), prefix.size()) << "the thread library's text is missing";
  EXPECT_TRUE(thread.wasJoined());
}

// The thread may begin before start() has returned; its own calls see the object started
// all the same, on every object, without a race. Every other object is started with
// start() held up right after the thread was created, so that the thread surely begins first.
TEST(BoostThreadTest, OwnThreadSeesItsObjectStartedFromItsFirstStep) {
  constexpr int kObjects = 200;
  int notStarted = 0;
  int wrongJoins = 0;
  std::string firstWrongJoin;
  for (int index = 0; index < kObjects; ++index) {
    kel::test::ThreadCreationFaults::delayReturnOnThisThread(index % 2 == 0 ? 0 : 1000);
    bool started = false;
    std::string outcome;
    FunctionThread thread([&](FunctionThread& p_self) {
      started = p_self.wasStarted();
      try {
        p_self.join();
        outcome = "returned";
      } catch (const kel::Exception& e) {
        outcome = std::string(e.what()) + ": " + e.getMsg();
      }
    });
    thread.start();
    kel::test::ThreadCreationFaults::delayReturnOnThisThread(0);
    thread.join();
    notStarted += started ? 0 : 1;
    if (outcome.rfind("kel::IOException: Joining of thread: ", 0) != 0) {
      if (++wrongJoins == 1) {
        firstWrongJoin = outcome;
      }
    }
  }
  EXPECT_EQ(notStarted, 0);
  EXPECT_EQ(wrongJoins, 0) << "first: " << firstWrongJoin;
}

// Two objects whose start() is slow to store the handle at the same moment: each thread waits
// for its own object's handle, begins only once that one is stored, and sees its object
// started. The second start begins while the first one's creation is being held up.
TEST(BoostThreadTest, OwnThreadSeesItsObjectStartedWhileAnotherStartIsHandedOverToo) {
  constexpr int kRounds = 5;
  constexpr uint64_t kHeldUpMicroseconds = 100000;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> firstSawStarted{false};
    std::atomic<bool> secondSawStarted{false};
    FunctionThread first([&](FunctionThread& p_self) { firstSawStarted = p_self.wasStarted(); });
    FunctionThread second([&](FunctionThread& p_self) { secondSawStarted = p_self.wasStarted(); });
    Gate armed;
    std::thread other([&] {
      // Only the test thread's creations are counted: this one starts once the first
      // object's creation has begun.
      if (!armed.waitFor(kPatience) ||
          !kel::test::eventually([] { return kel::test::ThreadCreationFaults::attempts() != 0; })) {
        return;
      }
      kel::test::ThreadCreationFaults::delayReturnOnThisThread(kHeldUpMicroseconds);
      second.start();
      kel::test::ThreadCreationFaults::delayReturnOnThisThread(0);
    });
    {
      const kel::test::ScopedThreadCreationFaults counted;
      kel::test::ThreadCreationFaults::delayReturnOnThisThread(kHeldUpMicroseconds);
      armed.open();
      first.start();
      kel::test::ThreadCreationFaults::delayReturnOnThisThread(0);
      other.join();
    }
    EXPECT_TRUE(second.wasStarted());
    first.join();
    if (second.wasStarted()) {
      second.join();
    }
    EXPECT_TRUE(firstSawStarted);
    EXPECT_TRUE(secondSawStarted);
  }
}

// ---------------------------------------------------------------------------------------
// Stack sizes.

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
// The platform's minimum, which glibc keeps a whole number of pages.
const size_t kMinimumStack = static_cast<size_t>(PTHREAD_STACK_MIN);

TEST(BoostThreadStackTest, SizeIsRoundedUpToWholePagesAndThePlatformMinimum) {
  ASSERT_EQ(kMinimumStack % kPage, 0u);
  struct Case {
    const char* name;
    size_t bytes;
    size_t expected;
  };
  const Case cases[] = {
      {"0 is the default", 0, 0},
      {"one byte is the minimum", 1, kMinimumStack},
      {"just below the minimum", kMinimumStack - 1, kMinimumStack},
      {"the minimum", kMinimumStack, kMinimumStack},
      {"a byte above the minimum takes a page more", kMinimumStack + 1, kMinimumStack + kPage},
      {"64 KiB", 64 * 1024, 64 * 1024},
      {"a byte above 64 KiB", 64 * 1024 + 1, 64 * 1024 + kPage},
      {"a byte below 1 MiB", 1024 * 1024 - 1, 1024 * 1024},
      {"the largest it keeps", size_t{UINT32_MAX} * kPage, size_t{UINT32_MAX} * kPage},
  };
  FunctionThread thread;
  EXPECT_EQ(thread.getStackSize(), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    thread.setStackSize(c.bytes);
    EXPECT_EQ(thread.getStackSize(), c.expected);
  }
}

TEST(BoostThreadStackTest, TooLargeASizeIsRefusedAndChangesNothing) {
  FunctionThread thread;
  thread.setStackSize(256 * 1024);
  for (const size_t bytes : {size_t{UINT32_MAX} * kPage + 1, SIZE_MAX}) {
    SCOPED_TRACE(bytes);
    EXPECT_KEL_THROW(thread.setStackSize(bytes), kel::IllegalArgumentException,
                     "The stack size is too large!");
    EXPECT_EQ(thread.getStackSize(), 256u * 1024);
  }
}

TEST(BoostThreadStackTest, SizeCannotChangeOnceStarted) {
  const char* const message = "The stack size cannot be changed once the thread has been started!";
  FunctionThread thread;
  thread.setStackSize(256 * 1024);
  {
    // A start that fails leaves the size changeable.
    kel::test::ScopedThreadCreationFaults faults;
    kel::test::ThreadCreationFaults::failNext(1);
    EXPECT_THROW(thread.start(), kel::IOException);
  }
  thread.setStackSize(512 * 1024);
  thread.start();
  EXPECT_KEL_THROW(thread.setStackSize(1024 * 1024), kel::IllegalStateException, message);
  EXPECT_KEL_THROW(thread.setStackSize(0), kel::IllegalStateException, message);
  EXPECT_EQ(thread.getStackSize(), 512u * 1024);
  thread.join();
  EXPECT_KEL_THROW(thread.setStackSize(1024 * 1024), kel::IllegalStateException, message);
  EXPECT_EQ(thread.getStackSize(), 512u * 1024);
}

// A thread may run on a stack larger than it asked for: glibc hands it a cached stack of a
// finished thread when that one is at least the size asked for and at most four times it.
// The sizes here are apart by more than that, and above what the thread sanitizer raises
// small stacks to, so that the check holds under it as well.
void expectStackOfTheSizeAskedFor(const size_t p_seen, const size_t p_asked) {
  EXPECT_GE(p_seen, p_asked);
  EXPECT_LE(p_seen, 4 * p_asked);
}

TEST(BoostThreadStackTest, ThreadRunsOnAStackOfTheSizeSet) {
  size_t platformDefault = 0;
  boost::thread plain([&platformDefault] { platformDefault = ownStackSize(); });
  plain.join();
  ASSERT_GT(platformDefault, 4u * 1024 * 1024);
  struct Case {
    size_t bytes;
    size_t expected;
  };
  const Case cases[] = {
      {0, platformDefault},
      {256 * 1024 + 1, 256 * 1024 + kPage},
      {1024 * 1024, 1024 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::atomic<size_t> seen{0};
    FunctionThread thread([&seen](FunctionThread&) { seen = ownStackSize(); });
    thread.setStackSize(c.bytes);
    thread.start();
    thread.join();
    expectStackOfTheSizeAskedFor(seen, c.expected);
  }
}

TEST(BoostThreadTest, StopFlagSetBeforeStartIsSeenByTheBody) {
  auto release = std::make_shared<Gate>();  // never opened: only the stop flag ends the body
  auto record = std::make_shared<ThreadRecord>();
  TestThread thread(record, {release, true});
  thread.setStopFlag();
  EXPECT_TRUE(thread.getStopFlag());
  thread.start();
  thread.join();
  EXPECT_TRUE(record->sawStopFlag);
  EXPECT_EQ(record->finishes, 1);
}

TEST(BoostThreadTest, JoinOfAFinishedThreadReturnsAtOnce) {
  auto record = std::make_shared<ThreadRecord>();
  TestThread thread(record);
  thread.start();
  ASSERT_TRUE(record->finished.waitFor(kPatience));
  EXPECT_FALSE(thread.wasJoined());
  const auto start = Clock::now();
  thread.join();
  EXPECT_LT(elapsedSince(start), kAtOnce);
  EXPECT_TRUE(thread.wasStarted());
  EXPECT_TRUE(thread.wasJoined());
}

struct ThrowingBodyCase {
  const char* name;
  std::function<void()> raise;
  const char* report;  // what the default terminate handler writes
};

// Nothing can interrupt a thread object's thread: its body, also after a pause of either kind,
// runs with interruption disabled, where a plain Boost thread has it enabled.
TEST(BoostThreadTest, InterruptionStaysDisabledForTheWholeBody) {
  std::vector<bool> enabled;
  FunctionThread thread([&enabled](FunctionThread& p_self) {
    enabled.push_back(boost::this_thread::interruption_enabled());
    kel::thread::BoostThread::sleep(milliseconds(1));
    enabled.push_back(boost::this_thread::interruption_enabled());
    p_self.blockedSleep(milliseconds(2), milliseconds(1));
    enabled.push_back(boost::this_thread::interruption_enabled());
  });
  thread.start();
  thread.join();
  EXPECT_EQ(enabled, std::vector<bool>({false, false, false}));

  bool enabledInAPlainThread = false;
  boost::thread plain([&] { enabledInAPlainThread = boost::this_thread::interruption_enabled(); });
  plain.join();
  EXPECT_TRUE(enabledInAPlainThread);
}

TEST(BoostThreadDeathTest, BodyThatThrowsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ThrowingBodyCase cases[] = {
      {"kel kind", [] { throw kel::IllegalStateException("from the body", "f", 1); },
       "terminate called after throwing an instance of 'kel::IllegalStateException'"},
      {"std::exception", [] { throw std::runtime_error("from the body"); },
       "terminate called after throwing an instance of 'std::runtime_error'"},
  };
  for (const ThrowingBodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          FunctionThread thread([&c](FunctionThread&) { c.raise(); });
          thread.start();
          thread.join();
          std::_Exit(0);
        },
        testing::KilledBySignal(SIGABRT), c.report);
  }
}

// ---------------------------------------------------------------------------------------
// Destruction.

TEST(BoostThreadTest, DestructorOfAStartedObjectSetsTheStopFlagAndWaitsForTheThread) {
  // Shared with the body, which outlives the derived part of its object.
  struct Observed {
    Gate started;
    std::atomic<bool> sawStopFlag{false};
    std::atomic<bool> ended{false};
  };
  auto observed = std::make_shared<Observed>();
  auto* thread = new FunctionThread([observed](FunctionThread& p_self) {
    observed->started.open();
    const auto deadline = Clock::now() + kPatience;
    while (!p_self.getStopFlag() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    observed->sawStopFlag = p_self.getStopFlag();
    // Still busy for a while after the request: the destructor must wait for this too.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    observed->ended = true;
  });
  thread->start();
  ASSERT_TRUE(observed->started.waitFor(kPatience));
  delete thread;
  EXPECT_TRUE(observed->ended);
  EXPECT_TRUE(observed->sawStopFlag);
}

TEST(BoostThreadTest, DestructorOfAnUnstartedOrJoinedObjectReturnsAtOnce) {
  const auto start = Clock::now();
  delete new FunctionThread();
  EXPECT_LT(elapsedSince(start), kAtOnce);

  auto record = std::make_shared<ThreadRecord>();
  auto* joined = new TestThread(record);
  joined->start();
  joined->join();
  const auto joinedAt = Clock::now();
  delete joined;
  EXPECT_LT(elapsedSince(joinedAt), kAtOnce);
  EXPECT_EQ(record->destructions, 1);
}

// ---------------------------------------------------------------------------------------
// sleep and blockedSleep.

struct RefusalCase {
  const char* name;
  bool blocked;  // blockedSleep(duration, interval), else sleep(duration)
  Duration duration;
  Duration interval;
  const char* message;
};

TEST(BoostThreadSleepTest, RefusedArgumentsThrowBeforeAnythingIsSlept) {
  using boost::posix_time::microseconds;
  const Duration nad(boost::posix_time::not_a_date_time);
  const Duration posInf(boost::posix_time::pos_infin);
  const Duration negInf(boost::posix_time::neg_infin);
  const Duration minus1(microseconds(-1));
  const Duration zero;
  const Duration long_(boost::posix_time::seconds(30));  // noticed if it were slept
  const Duration unused;
  const RefusalCase cases[] = {
      {"sleep nad", false, nad, unused, "Special values are not allowed as sleep duration!"},
      {"sleep +inf", false, posInf, unused, "Special values are not allowed as sleep duration!"},
      {"sleep -inf", false, negInf, unused, "Special values are not allowed as sleep duration!"},
      {"sleep -1us", false, minus1, unused, "Negative values are not allowed as sleep duration!"},
      {"duration nad", true, nad, milliseconds(1), "Special values are not allowed as duration!"},
      {"duration +inf", true, posInf, milliseconds(1),
       "Special values are not allowed as duration!"},
      {"duration -inf", true, negInf, milliseconds(1),
       "Special values are not allowed as duration!"},
      {"duration -1us", true, minus1, milliseconds(1),
       "Negative values are not allowed as duration!"},
      {"duration checked before interval", true, minus1, minus1,
       "Negative values are not allowed as duration!"},
      {"special duration before bad interval", true, nad, zero,
       "Special values are not allowed as duration!"},
      {"interval nad", true, long_, nad, "Special values are not allowed as interval length!"},
      {"interval +inf", true, long_, posInf, "Special values are not allowed as interval length!"},
      {"interval -inf", true, long_, negInf, "Special values are not allowed as interval length!"},
      {"interval -1us", true, long_, minus1, "Negative values are not allowed as interval length!"},
      {"interval zero", true, long_, zero, "Zero values are not allowed as interval length!"},
      {"zero interval even with zero duration", true, zero, zero,
       "Zero values are not allowed as interval length!"},
  };
  for (const bool stopFlag : {false, true}) {
    FunctionThread thread;
    if (stopFlag) {
      thread.setStopFlag();
    }
    for (const RefusalCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (stopFlag ? ", stop flag set" : ""));
      PauseProbe probe;
      const ScopedPauseProbe scope(probe);
      if (c.blocked) {
        EXPECT_KEL_THROW(thread.blockedSleep(c.duration, c.interval), kel::IllegalArgumentException,
                         c.message);
      } else {
        EXPECT_KEL_THROW(kel::thread::BoostThread::sleep(c.duration), kel::IllegalArgumentException,
                         c.message);
      }
      EXPECT_TRUE(probe.pauses.empty()) << "paused before the refusal";
    }
  }
}

TEST(BoostThreadSleepTest, ZeroDurationsReturnAtOnce) {
  const FunctionThread thread;
  PauseProbe probe;
  const auto start = Clock::now();
  {
    const ScopedPauseProbe scope(probe);
    // sleep hands zero on to the pause, whose deadline has then passed already.
    kel::thread::BoostThread::sleep(Duration());
    ASSERT_EQ(probe.pauses.size(), 1u);
    EXPECT_LE(probe.pauses.front(), Duration());
    // blockedSleep has no slice to pause for.
    EXPECT_EQ(thread.blockedSleep(Duration(), milliseconds(1)), Duration());
    EXPECT_EQ(probe.pauses.size(), 1u);
  }
  EXPECT_LT(elapsedSince(start), kAtOnce);
}

TEST(BoostThreadSleepTest, StopFlagSetBeforeTheCallReturnsTheWholeDurationUnslept) {
  FunctionThread thread;
  thread.setStopFlag();
  PauseProbe probe;
  const ScopedPauseProbe scope(probe);
  EXPECT_EQ(thread.blockedSleep(boost::posix_time::seconds(30), milliseconds(300)),
            boost::posix_time::seconds(30));
  EXPECT_TRUE(probe.pauses.empty());
}

struct SliceCase {
  const char* name;
  long duration;             // ms
  long interval;             // ms
  size_t stopAt;             // the stop flag is set during this pause (1-based); 0: never
  std::vector<long> slices;  // ms
  long result;               // ms
};

// The pauses are skipped here, so the slices and the result are seen without waiting; the
// next test shows that the pauses really take their time.
TEST(BoostThreadSleepTest, BlockedSleepPausesInSlicesAndCountsWhatIsLeft) {
  const SliceCase cases[] = {
      {"flag never set", 1000, 300, 0, {300, 300, 300, 100}, 0},
      {"flag set during the second slice", 1000, 300, 2, {300, 300}, 400},
      {"flag set during the third slice", 1000, 300, 3, {300, 300, 300}, 100},
      {"flag set during the last slice", 1000, 300, 4, {300, 300, 300, 100}, 0},
      {"duration a multiple of the interval", 900, 300, 0, {300, 300, 300}, 0},
      {"interval longer than the duration", 100, 300, 0, {100}, 0},
      {"interval equal to the duration", 300, 300, 0, {300}, 0},
  };
  for (const SliceCase& c : cases) {
    SCOPED_TRACE(c.name);
    FunctionThread thread;
    Duration result;
    const std::vector<Duration> slices = kel::test::skippedPausesOf(
        [&] { result = thread.blockedSleep(milliseconds(c.duration), milliseconds(c.interval)); },
        c.stopAt, [&thread] { thread.setStopFlag(); });
    EXPECT_EQ(result, milliseconds(c.result));
    EXPECT_EQ(slices.size(), c.slices.size());
    for (size_t index = 0; index < std::min(slices.size(), c.slices.size()); ++index) {
      SCOPED_TRACE(index);
      // The deadline was taken just before the wait began, so the length seen is a little
      // short of the slice, never longer.
      EXPECT_LE(slices[index], milliseconds(c.slices[index]));
      EXPECT_GT(slices[index], milliseconds(c.slices[index] - 50));
    }
  }
}

TEST(BoostThreadSleepTest, BlockedSleepTakesTheWholeDuration) {
  const FunctionThread thread;
  const auto start = Clock::now();
  EXPECT_EQ(thread.blockedSleep(milliseconds(1000), milliseconds(300)), Duration());
  // Half a slice of slop below; no bound above, since a pause may overrun.
  EXPECT_GE(elapsedSince(start), std::chrono::milliseconds(1000 - 150));
}

TEST(BoostThreadSleepTest, StopFlagSetFromAnotherThreadEndsBlockedSleepAtTheSliceEnd) {
  FunctionThread thread;
  PauseProbe probe;
  Gate secondSlice;
  // The second slice begins only once the other thread has set the flag, so the flag is set
  // during that slice on any machine.
  probe.onPause = [&](size_t p_pause) {
    if (p_pause == 2) {
      secondSlice.open();
      // Polls by sleeping: a timed wait here would come back to this probe.
      EXPECT_TRUE(kel::test::eventually([&] { return thread.getStopFlag(); }));
    }
  };
  std::thread stopper([&] {
    if (secondSlice.waitFor(kPatience)) {
      thread.setStopFlag();
    }
  });
  Duration result;
  const auto start = Clock::now();
  {
    const ScopedPauseProbe scope(probe);
    result = thread.blockedSleep(milliseconds(1000), milliseconds(300));
  }
  const auto elapsed = elapsedSince(start);
  stopper.join();
  EXPECT_EQ(result, milliseconds(400));
  EXPECT_EQ(probe.pauses.size(), 2u);
  // The flag woke nothing: the second slice was paused to its end (half a slice of slop).
  EXPECT_GE(elapsed, std::chrono::milliseconds(600 - 150));
}

// ---------------------------------------------------------------------------------------
// sleep and blockedSleep with std::chrono durations.

using Nanoseconds = std::chrono::nanoseconds;
using Microseconds = std::chrono::microseconds;
using DoubleMicroseconds = std::chrono::duration<double, std::micro>;
using DoubleSeconds = std::chrono::duration<double>;
// Units of a third and of two thirds of a microsecond: counts that fall between microseconds.
using ThirdMicroseconds = std::chrono::duration<int64_t, std::ratio<1, 3000000>>;
using TwoThirdMicroseconds = std::chrono::duration<uint64_t, std::ratio<2, 3000000>>;

using kel::test::skippedPausesOf;

struct ChronoCheckCase {
  const char* name;
  std::function<void(const FunctionThread&)> call;
  const char* outcome;  // the refusal's message, or kPaused or kReturned
};

constexpr const char* kPaused = "paused";      // sleep() accepted it and began to pause
constexpr const char* kReturned = "returned";  // blockedSleep() accepted it (flag set: no pause)

// The checks of the std::chrono overloads, in their order, with the limits of what they take.
// sleep() is ended by failing its first pause; blockedSleep() runs with the stop flag set, so
// that what it accepts it returns unslept.
TEST(BoostThreadChronoTest, DurationsAreCheckedInOrderUpToTheRangeOfPosixTime) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  constexpr int64_t kLongest = INT64_MAX - 2;  // posix_time's largest tick count
  // 3 * 2^62 - 5 of two thirds of a microsecond is 2^63 - 4 + 2/3 us: rounded up, the longest.
  constexpr uint64_t kTwoThirdsToLongest = 3 * (uint64_t{1} << 62) - 5;
  const auto sleepFor = [](auto p_duration) {
    return [p_duration](const FunctionThread&) { kel::thread::BoostThread::sleep(p_duration); };
  };
  // blockedSleep() of an accepted duration returns it unslept in the common type.
  const auto blocked = [](auto p_duration, auto p_interval) {
    return [p_duration, p_interval](const FunctionThread& p_thread) {
      const auto rest = p_thread.blockedSleep(p_duration, p_interval);
      EXPECT_EQ(rest, p_duration);
    };
  };
  const ChronoCheckCase cases[] = {
      {"sleep -1 ns", sleepFor(Nanoseconds(-1)),
       "Negative values are not allowed as sleep duration!"},
      {"sleep -0.4 ns", sleepFor(std::chrono::duration<double, std::nano>(-0.4)),
       "Negative values are not allowed as sleep duration!"},
      {"sleep NaN", sleepFor(DoubleSeconds(nan)),
       "Special values are not allowed as sleep duration!"},
      {"sleep +inf", sleepFor(DoubleSeconds(inf)),
       "Special values are not allowed as sleep duration!"},
      {"sleep -inf: special before negative", sleepFor(DoubleSeconds(-inf)),
       "Special values are not allowed as sleep duration!"},
      {"sleep hours::max()", sleepFor(hours::max()),
       "Out-of-range values are not allowed as sleep duration!"},
      {"sleep seconds::max()", sleepFor(seconds::max()),
       "Out-of-range values are not allowed as sleep duration!"},
      {"sleep hours::min(): negative before out-of-range", sleepFor(hours::min()),
       "Negative values are not allowed as sleep duration!"},
      {"sleep zero", sleepFor(Nanoseconds(0)), kPaused},
      {"sleep of the longest", sleepFor(Microseconds(kLongest)), kPaused},
      {"sleep of one past the longest", sleepFor(Microseconds(kLongest + 1)),
       "Out-of-range values are not allowed as sleep duration!"},
      {"sleep rounded up to the longest", sleepFor(TwoThirdMicroseconds(kTwoThirdsToLongest)),
       kPaused},
      {"sleep rounded up to one past the longest",
       sleepFor(TwoThirdMicroseconds(kTwoThirdsToLongest + 1)),
       "Out-of-range values are not allowed as sleep duration!"},
      {"sleep of the largest double below 2^63 us", sleepFor(DoubleMicroseconds(0x1p63 - 1024)),
       kPaused},
      {"sleep of 2^63 us as a double", sleepFor(DoubleMicroseconds(0x1p63)),
       "Out-of-range values are not allowed as sleep duration!"},
      // Finite counts whose microseconds overflow double are no special values.
      {"sleep of the largest double in seconds",
       sleepFor(DoubleSeconds(std::numeric_limits<double>::max())),
       "Out-of-range values are not allowed as sleep duration!"},
      {"sleep of the lowest double in seconds",
       sleepFor(DoubleSeconds(std::numeric_limits<double>::lowest())),
       "Negative values are not allowed as sleep duration!"},
      {"sleep of the largest float in hours",
       sleepFor(std::chrono::duration<float, std::ratio<3600>>(std::numeric_limits<float>::max())),
       "Out-of-range values are not allowed as sleep duration!"},

      {"duration NaN", blocked(DoubleSeconds(nan), milliseconds(1)),
       "Special values are not allowed as duration!"},
      {"duration before interval", blocked(Nanoseconds(-1), Nanoseconds(-1)),
       "Negative values are not allowed as duration!"},
      {"out-of-range duration before zero interval", blocked(hours::max(), Nanoseconds(0)),
       "Out-of-range values are not allowed as duration!"},
      {"interval -inf", blocked(seconds(1), DoubleSeconds(-inf)),
       "Special values are not allowed as interval length!"},
      {"interval -0.4 ns", blocked(seconds(1), std::chrono::duration<double, std::nano>(-0.4)),
       "Negative values are not allowed as interval length!"},
      {"interval seconds::max()", blocked(seconds(1), seconds::max()),
       "Out-of-range values are not allowed as interval length!"},
      {"interval zero", blocked(seconds(1), Nanoseconds(0)),
       "Zero values are not allowed as interval length!"},
      {"interval zero, duration zero", blocked(Nanoseconds(0), Nanoseconds(0)),
       "Zero values are not allowed as interval length!"},
      {"the longest, in the longest slices",
       blocked(Microseconds(kLongest), Microseconds(kLongest)), kReturned},
      // int microseconds hold up to 2147 s: 2000 s fits the common type, 3000 s only posix_time.
      {"duration that the common type holds",
       blocked(std::chrono::duration<int32_t, std::milli>(2000000),
               std::chrono::duration<int32_t, std::micro>(1000)),
       kReturned},
      {"duration that only posix_time holds",
       blocked(std::chrono::duration<int32_t, std::milli>(3000000),
               std::chrono::duration<int32_t, std::micro>(1000)),
       "Out-of-range values are not allowed as duration!"},
      // The largest count the common type holds is taken, and nothing past it: INT32_MAX us is
      // 2147483.647 ms, INT16_MAX ms is 32.767 s.
      {"duration of the common type's largest whole count",
       blocked(std::chrono::duration<int32_t, std::milli>(INT32_MAX / 1000),
               std::chrono::duration<int32_t, std::micro>(1000)),
       kReturned},
      {"duration of one past it",
       blocked(std::chrono::duration<int32_t, std::milli>(INT32_MAX / 1000 + 1),
               std::chrono::duration<int32_t, std::micro>(1000)),
       "Out-of-range values are not allowed as duration!"},
      {"duration and interval of their type's largest count",
       blocked(std::chrono::duration<int16_t, std::milli>(INT16_MAX),
               std::chrono::duration<int16_t, std::milli>(INT16_MAX)),
       kReturned},
      {"interval of the common type's largest whole count",
       blocked(std::chrono::duration<int32_t, std::micro>(1000),
               std::chrono::duration<int32_t, std::milli>(INT32_MAX / 1000)),
       kReturned},
      {"interval of one past it",
       blocked(std::chrono::duration<int32_t, std::micro>(1000),
               std::chrono::duration<int32_t, std::milli>(INT32_MAX / 1000 + 1)),
       "Out-of-range values are not allowed as interval length!"},
      {"interval that only posix_time holds",
       blocked(std::chrono::duration<int32_t, std::micro>(1000),
               std::chrono::duration<int32_t, std::milli>(3000000)),
       "Out-of-range values are not allowed as interval length!"},
  };
  FunctionThread thread;
  thread.setStopFlag();
  for (const ChronoCheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    PauseProbe probe;
    probe.skip = true;
    probe.failWith = EINVAL;  // an accepted sleep() ends at its first pause
    std::string outcome = kReturned;
    {
      const ScopedPauseProbe scope(probe);
      try {
        c.call(thread);
      } catch (const kel::IllegalArgumentException& e) {
        outcome = e.getMsg();
      } catch (const kel::IOException&) {
        outcome = kPaused;
      }
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(probe.pauses.size(), outcome == kPaused ? 1u : 0u);
  }
}

struct RoundingCase {
  const char* name;
  int64_t microseconds;  // the pause that the duration asks for, rounded up
  // sleep() of the duration plus the given whole microseconds.
  std::function<void(Microseconds)> sleepPlus;
};

// A std::chrono duration is paused rounded up to whole microseconds: never shorter, never
// zero, and never a microsecond more than needed. A pause is seen exactly by the number of
// pauses sleep() makes, since it pauses at most a day at a time: a duration raised by a day
// less its expected pause is paused as one day, and a microsecond more takes a second pause.
TEST(BoostThreadChronoTest, PositiveDurationsArePausedRoundedUpToWholeMicroseconds) {
  const auto plus = [](auto p_duration) {
    return [p_duration](Microseconds p_extra) {
      kel::thread::BoostThread::sleep(p_duration + p_extra);
    };
  };
  const RoundingCase cases[] = {
      {"1 ns", 1, plus(Nanoseconds(1))},
      {"999 ns", 1, plus(Nanoseconds(999))},
      {"1000 ns", 1, plus(Nanoseconds(1000))},
      {"1001 ns", 2, plus(Nanoseconds(1001))},
      {"0.25 us as a double", 1, plus(DoubleMicroseconds(0.25))},
      {"1.5 us as a double", 2, plus(DoubleMicroseconds(1.5))},
      {"a third of a microsecond", 1, plus(ThirdMicroseconds(1))},
      {"four thirds of a microsecond", 2, plus(ThirdMicroseconds(4))},
      {"four thirds, unsigned", 2, plus(TwoThirdMicroseconds(2))},
  };
  const Microseconds day = std::chrono::hours(24);
  for (const RoundingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Microseconds toADay = day - Microseconds(c.microseconds);
    EXPECT_EQ(skippedPausesOf([&] { c.sleepPlus(toADay); }).size(), 1u) << "paused too long";
    const auto past = skippedPausesOf([&] { c.sleepPlus(toADay + Microseconds(1)); });
    EXPECT_EQ(past.size(), 2u) << "paused too short";
    if (past.empty()) {
      continue;
    }
    // The first of the two is the day; the probe sees each length a little short.
    EXPECT_LE(past.front(), boost::posix_time::hours(24));
    EXPECT_GT(past.front(), boost::posix_time::hours(24) - boost::posix_time::seconds(1));
  }
  // Zero is handed on to the pause like a posix_time zero, and returns at once.
  const auto zero = skippedPausesOf([] { kel::thread::BoostThread::sleep(Nanoseconds(0)); });
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_LE(zero.front(), Duration());
}

struct ChronoSliceCase {
  const char* name;
  size_t stopAt;  // the stop flag is set during this pause (1-based); 0: never
  size_t pauses;
  std::function<std::string(const FunctionThread&)> call;  // the result, printed
  std::string result;
};

// The slices and the result are counted in the common type of the two durations, so that the
// caller gets its rest in its own units, also where posix_time could not express it.
TEST(BoostThreadChronoTest, BlockedSleepCountsSlicesInTheCallersUnits) {
  using std::chrono::milliseconds;
  const auto print = [](auto p_duration) {
    std::ostringstream text;
    text << p_duration.count();
    return text.str();
  };
  const auto blocked = [print](auto p_duration, auto p_interval, auto p_expectedType) {
    return [=](const FunctionThread& p_thread) {
      const auto rest = p_thread.blockedSleep(p_duration, p_interval);
      static_assert(std::is_same_v<decltype(rest), const decltype(p_expectedType)>);
      return print(rest);
    };
  };
  const ChronoSliceCase cases[] = {
      {"1 s in 300 ms, flag never set", 0, 4,
       blocked(std::chrono::seconds(1), milliseconds(300), milliseconds()), "0"},
      {"1 s in 300 ms, flag set during the second slice", 2, 2,
       blocked(std::chrono::seconds(1), milliseconds(300), milliseconds()), "400"},
      {"2500 ns in 1 us, flag set during the second slice", 2, 2,
       blocked(Nanoseconds(2500), Microseconds(1), Nanoseconds()), "500"},
      {"2500 ns in 1 us, flag never set", 0, 3,
       blocked(Nanoseconds(2500), Microseconds(1), Nanoseconds()), "0"},
      {"1 s in 0.3 s as doubles, flag set during the third slice", 3, 3,
       blocked(DoubleSeconds(1.0), DoubleSeconds(0.3), DoubleSeconds()),
       print(DoubleSeconds(1.0 - 0.3 - 0.3 - 0.3))},
  };
  for (const ChronoSliceCase& c : cases) {
    SCOPED_TRACE(c.name);
    FunctionThread thread;
    std::string result;
    const auto slices = skippedPausesOf([&] { result = c.call(thread); }, c.stopAt,
                                        [&thread] { thread.setStopFlag(); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(slices.size(), c.pauses);
  }
}

struct LongPauseCase {
  const char* name;
  bool blocked;  // blockedSleep(duration, interval), else sleep(duration)
  Duration duration;
  Duration interval;
  std::vector<Duration> pauses;  // all pauses made, or the first ones before the probe fails
  bool complete;                 // the pauses above are all: the call returns
};

// Any duration the type holds is paused in full, never handed to the clock in one piece that
// would overflow its deadline: the pauses are skipped here, so only their lengths are seen.
// A call too long to finish is ended by failing the pause after its first few pauses.
TEST(BoostThreadSleepTest, LongDurationsArePausedInFullInPausesOfADay) {
  using boost::posix_time::hours;
  const Duration day = hours(24);
  const Duration centuries = hours(24 * 365 * 300);
  const Duration longest = boost::posix_time::microseconds(INT64_MAX - 2);
  const Duration unused;
  const LongPauseCase cases[] = {
      {"sleep of 300 years", false, centuries, unused, {day, day, day}, false},
      {"sleep of the longest duration", false, longest, unused, {day, day, day}, false},
      {"blockedSleep of the longest duration and interval",
       true,
       longest,
       longest,
       {day, day, day},
       false},
      {"blockedSleep of 300 years in slices of 100 years",
       true,
       centuries,
       hours(24 * 365 * 100),
       {day, day, day},
       false},
      {"sleep of two days and 5 ms",
       false,
       hours(48) + milliseconds(5),
       unused,
       {day, day, milliseconds(5)},
       true},
      {"blockedSleep of 50 hours in slices of 25",
       true,
       hours(50),
       hours(25),
       {day, hours(1), day, hours(1)},
       true},
  };
  FunctionThread thread;
  for (const LongPauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    PauseProbe probe;
    probe.skip = true;
    probe.onPause = [&](size_t p_pause) {
      if (!c.complete && p_pause == c.pauses.size()) {
        probe.failWith = EINVAL;
      }
    };
    std::string outcome = "returned";
    {
      const ScopedPauseProbe scope(probe);
      try {
        if (c.blocked) {
          EXPECT_EQ(thread.blockedSleep(c.duration, c.interval), Duration());
        } else {
          kel::thread::BoostThread::sleep(c.duration);
        }
      } catch (const kel::Exception& e) {
        outcome = e.what();
      }
    }
    EXPECT_EQ(outcome, c.complete ? "returned" : "kel::IOException");
    EXPECT_EQ(probe.pauses.size(), c.pauses.size());
    for (size_t index = 0; index < std::min(probe.pauses.size(), c.pauses.size()); ++index) {
      SCOPED_TRACE(index);
      EXPECT_LE(probe.pauses[index], c.pauses[index]);
      EXPECT_GT(probe.pauses[index], c.pauses[index] - boost::posix_time::seconds(1));
    }
  }
}

// A cancelled thread ends where it pauses; the process, and every other thread, go on.
TEST(BoostThreadSleepTest, CancellingAPlainThreadInAPauseEndsThatThreadOnly) {
  struct Pausing {
    std::function<void()> pause;
    Gate pausing;
    std::atomic<bool> returned{false};
  };
  const FunctionThread object;  // never started; only its blockedSleep is used
  const std::function<void()> pauses[] = {
      [] { kel::thread::BoostThread::sleep(boost::posix_time::seconds(30)); },
      [&object] { object.blockedSleep(boost::posix_time::seconds(30), milliseconds(300)); },
  };
  for (const std::function<void()>& pause : pauses) {
    Pausing pausing;
    pausing.pause = pause;
    pthread_t thread;
    const int created = pthread_create(
        &thread, nullptr,
        [](void* p_pausing) -> void* {
          Pausing& self = *static_cast<Pausing*>(p_pausing);
          PauseProbe probe;
          probe.onPause = [&self](size_t) { self.pausing.open(); };
          const ScopedPauseProbe scope(probe);
          self.pause();
          self.returned = true;
          return nullptr;
        },
        &pausing);
    EXPECT_EQ(created, 0);
    if (created != 0) {
      continue;
    }
    EXPECT_TRUE(pausing.pausing.waitFor(kPatience));
    EXPECT_EQ(pthread_cancel(thread), 0);
    void* result = nullptr;
    // The thread uses pausing: it must be gone before the next round.
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_FALSE(pausing.returned);
  }
}

struct PauseFailureCase {
  const char* name;
  bool onOwnThread;  // blockedSleep in the body of a started object, else sleep here
};

TEST(BoostThreadSleepTest, FailedPauseThrowsIOException) {
  const std::string prefix = "Sleeping of thread: ";
  const std::string reason = std::strerror(EINVAL);
  const PauseFailureCase cases[] = {{"sleep on the main thread", false},
                                    {"blockedSleep in a thread body", true}};
  for (const PauseFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string kind;
    std::string message;
    const auto attempt = [&](const std::function<void()>& p_pause) {
      PauseProbe probe;
      probe.failWith = EINVAL;
      const ScopedPauseProbe scope(probe);
      try {
        p_pause();
        kind = "nothing";
      } catch (const kel::Exception& e) {
        kind = e.what();
        message = e.getMsg();
      }
    };
    if (c.onOwnThread) {
      FunctionThread thread([&](FunctionThread& p_self) {
        attempt([&] { p_self.blockedSleep(milliseconds(500), milliseconds(100)); });
      });
      thread.start();
      thread.join();
    } else {
      attempt([] { kel::thread::BoostThread::sleep(milliseconds(500)); });
    }
    EXPECT_EQ(kind, "kel::IOException");
    EXPECT_GE(message.size(), prefix.size() + reason.size()) << message;
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_TRUE(message.size() >= reason.size() &&
                message.compare(message.size() - reason.size(), reason.size(), reason) == 0)
        << message;
  }
}

// ---------------------------------------------------------------------------------------
// The hand-over held up: a thread that begins while start() has not stored its handle yet
// waits for it, and pauses once its quick looks and yields are spent.

// Which thread a pause came from, in the test below.
thread_local const char* t_pausingThread = "the test's own";

// The probe on new threads sees the threads created in its scope, by whichever thread, and
// neither the thread that installed it, nor one created before, nor one created after.
TEST(BoostThreadTest, PauseProbeOnNewThreadsWatchesOnlyThreadsCreatedInItsScope) {
  const auto pauseAs = [](const char* p_name) {
    t_pausingThread = p_name;
    kel::thread::BoostThread::sleep(milliseconds(1));
  };
  PauseProbe probe;
  probe.skip = true;
  std::vector<std::string> seen;
  probe.onPause = [&seen](size_t) { seen.emplace_back(t_pausingThread); };
  Gate scopeBegun;
  Gate olderPaused;
  std::thread older([&] {
    if (scopeBegun.waitFor(kPatience)) {
      pauseAs("older");
      olderPaused.open();
    }
  });
  {
    const ScopedPauseProbe onNewThreads(probe, kel::test::Watched::kNewThreads);
    scopeBegun.open();
    EXPECT_TRUE(olderPaused.waitFor(kPatience));
    pauseAs("installing");
    std::thread child([&] {
      pauseAs("child");
      std::thread grandchild([&] { pauseAs("grandchild"); });
      grandchild.join();
    });
    child.join();
  }
  std::thread later([&] { pauseAs("later"); });
  later.join();
  older.join();
  EXPECT_EQ(seen, std::vector<std::string>({"child", "grandchild"}));
  EXPECT_EQ(probe.pauses.size(), seen.size());
}

// How long start() is held up between creating the thread and storing its handle. The first
// hold lets an idle machine's new thread reach its pauses many times over; a loaded machine
// may run the new thread only after the hold, so the hold is doubled, up to the last, until
// the new thread paused during one.
constexpr std::chrono::milliseconds kFirstHold(20);
constexpr std::chrono::milliseconds kLastHold(1280);

// What one held-up hand-over showed.
struct HandOver {
  PauseProbe probe;                   // on the new thread
  std::chrono::milliseconds hold{0};  // how long start() was held up
  bool began = false;                 // the body began within kPatience of start()'s return
  bool sawStarted = false;            // the body saw its object started
};

// Starts thread objects whose start() is held up after creating the thread, with a probe on
// the new thread that fails its pauses with p_failWith (0: it lets them pause), until one
// of them paused. An object whose body does not begin is left undestroyed: its destructor
// would wait for a thread that never ends.
HandOver holdUpHandOver(const int p_failWith) {
  HandOver handOver;
  for (std::chrono::milliseconds hold = kFirstHold; hold <= kLastHold; hold *= 2) {
    struct Seen {
      Gate began;
      std::atomic<bool> sawStarted{false};
    };
    auto seen = std::make_shared<Seen>();
    auto thread = std::make_unique<FunctionThread>([seen](FunctionThread& p_self) {
      seen->sawStarted = p_self.wasStarted();
      seen->began.open();
    });
    handOver = HandOver();
    handOver.probe.failWith = p_failWith;
    handOver.hold = hold;
    {
      const ScopedPauseProbe onNewThreads(handOver.probe, kel::test::Watched::kNewThreads);
      kel::test::ThreadCreationFaults::delayReturnOnThisThread(
          static_cast<uint64_t>(std::chrono::microseconds(hold).count()));
      thread->start();
      kel::test::ThreadCreationFaults::delayReturnOnThisThread(0);
      handOver.began = seen->began.waitFor(kPatience);
      if (handOver.began) {
        thread->join();
      }
    }
    if (!handOver.began) {
      static_cast<void>(thread.release());
      return handOver;
    }
    handOver.sawStarted = seen->sawStarted;
    if (!handOver.probe.pauses.empty()) {
      return handOver;
    }
  }
  return handOver;
}

// The new thread pauses 100 us at a time while start() holds its handle back, and goes on to
// its body once the handle is stored.
TEST(BoostThreadTest, HeldUpHandOverPausesUntilTheHandleIsStored) {
  const HandOver handOver = holdUpHandOver(0);
  ASSERT_TRUE(handOver.began) << "the body did not begin within " << kPatience.count()
                              << " s of start()";
  EXPECT_TRUE(handOver.sawStarted);
  const std::vector<Duration>& pauses = handOver.probe.pauses;
  ASSERT_FALSE(pauses.empty()) << "no pause while start() held the handle back for "
                               << handOver.hold.count() << " ms";
  // A deadline was taken just before its wait began, so a length seen is a little short of
  // the pause, never longer; a thread preempted in between sees less, but not on every pause.
  const Duration pause = boost::posix_time::microseconds(100);
  for (size_t index = 0; index < pauses.size(); ++index) {
    EXPECT_LE(pauses[index], pause) << "pause " << index;
  }
  EXPECT_GT(*std::max_element(pauses.begin(), pauses.end()), pause / 2);
}

// A pause that fails in the hand-over only makes that wait busier: the thread runs its body
// once the handle is stored, and the process goes on. A failure that got out of the wait
// would end the process from the thread's noexcept main().
TEST(BoostThreadDeathTest, FailedPausesInAHeldUpHandOverLeaveTheProcessRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const HandOver handOver = holdUpHandOver(EINVAL);
        std::fprintf(stderr, "body began %d, saw its object started %d, failed pauses %zu\n",
                     handOver.began ? 1 : 0, handOver.sawStarted ? 1 : 0,
                     handOver.probe.pauses.size());
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "body began 1, saw its object started 1, failed pauses [1-9][0-9]*\n");
}

}  // namespace
