/*
 * Runs one thread object through a pool, then makes a single thread creation fail and starts the
 * same object again.
 */
#include <gtest/gtest.h>

#include "TestThread.hpp"
#include "ThreadCreationFaults.hpp"
#include "kel/thread/BoostThreadPool.hpp"

TEST(SupportSmoke, PoolRunsAThreadAndCreationCanFail) {
  auto [thread, record] = kel::test::TestThread::create();
  {
    kel::thread::BoostThreadPool pool(1, "Smoke");
    pool.addPendingThread(thread);
    pool.join();
  }
  EXPECT_EQ(record->runs, 1);
  EXPECT_EQ(record->destructions, 1);

  // The constructor zeroes the fault settings, so it must come before failNext(1) or that request
  // would be lost.
  kel::test::ScopedThreadCreationFaults faults;
  kel::test::ThreadCreationFaults::failNext(1);
  auto [other, otherRecord] = kel::test::TestThread::create();
  try {
    other->start();
    FAIL() << "start did not fail";
  } catch (const kel::IOException& e) {
    EXPECT_EQ(e.getMsg(), "Starting of thread: boost::thread_resource_error: Resource temporarily unavailable");
  }
  EXPECT_FALSE(other->wasStarted());
  other->start();
  other->join();
  // No pool was given this object, so the test deletes it.
  delete other;
  EXPECT_EQ(kel::test::ThreadCreationFaults::injected(), 1u);
}
