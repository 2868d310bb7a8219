// SPDX-License-Identifier: MIT
// The counts of the shared operator new, which the benchmarks print as figures and the tests
// lean on: each counter sees what it claims to, and nothing else.
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "Allocations.hpp"

namespace {

using kel::test::HeldBytes;
using kel::test::ProcessAllocations;
using kel::test::ScopedAllocationLimit;
using kel::test::ThreadAllocations;

// Where allocate() leaves each pointer, so that no compiler drops the allocation.
int* volatile g_sink = nullptr;

// Allocates p_count objects through operator new and frees them again.
void allocate(int p_count) {
  for (int index = 0; index < p_count; ++index) {
    auto value = std::make_unique<int>(index);
    g_sink = value.get();
  }
}

class AllocationsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!ScopedAllocationLimit::available()) {
      GTEST_SKIP() << "no operator new of the tests' own in this build";
    }
  }
};

TEST_F(AllocationsTest, ThreadAllocationsCountTheCallingThreadsRequestsOnly) {
  std::thread other;
  long long mine = 0;
  {
    const ThreadAllocations outer;
    allocate(3);
    {
      const ThreadAllocations inner;
      allocate(2);
      EXPECT_EQ(inner.get(), 2);
    }
    mine = outer.get();
  }
  EXPECT_EQ(mine, 5);

  // Another thread's requests are its own.
  long long seenByOther = -1;
  other = std::thread([&seenByOther] {
    const ThreadAllocations counter;
    allocate(4);
    seenByOther = counter.get();
  });
  const ThreadAllocations here;
  other.join();
  EXPECT_EQ(seenByOther, 4);
  EXPECT_EQ(here.get(), 0);
}

TEST_F(AllocationsTest, ProcessAllocationsCountEveryThreadWhileTheCounterLives) {
  long long counted = 0;
  {
    const ProcessAllocations counter;
    std::thread other([] { allocate(7); });
    other.join();
    allocate(1);
    counted = counter.get();
  }
  // Starting the thread allocates too; what the bodies asked for is counted in any case.
  EXPECT_GE(counted, 8);
}

TEST_F(AllocationsTest, HeldBytesCountWhatIsTakenAndNotGivenBack) {
  const HeldBytes held;
  auto kept = std::make_unique<char[]>(1000);
  {
    auto returned = std::make_unique<char[]>(5000);
    EXPECT_GE(held.get(), 6000);
  }
  EXPECT_GE(held.get(), 1000);
  EXPECT_LT(held.get(), 5000);
  kept.reset();
  EXPECT_EQ(held.get(), 0);
}

TEST_F(AllocationsTest, LimitRefusesLargerRequestsOnItsThreadAndCountsThem) {
  const ScopedAllocationLimit limit(64);
  EXPECT_THROW(static_cast<void>(std::make_unique<char[]>(65)), std::bad_alloc);
  EXPECT_EQ(new (std::nothrow) char[65], nullptr);
  EXPECT_EQ(limit.refused(), 2u);
  auto allowed = std::make_unique<char[]>(64);
  EXPECT_NE(allowed, nullptr);
  // Other threads are not limited.
  bool allocatedElsewhere = false;
  std::thread other([&allocatedElsewhere] {
    auto large = std::make_unique<char[]>(4096);
    allocatedElsewhere = large != nullptr;
  });
  other.join();
  EXPECT_TRUE(allocatedElsewhere);
  EXPECT_EQ(limit.refused(), 2u);
}

}  // namespace
