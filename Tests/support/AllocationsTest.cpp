// SPDX-License-Identifier: MIT
// The counts of the shared operator new, which the benchmarks print as figures and the tests
// lean on: each counter sees what it claims to, and nothing else.
#include <gtest/gtest.h>

#include <cstddef>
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

// Where the tests leave each pointer, so that no compiler drops the allocation: Clang may
// leave out a new-expression whose result does not escape, and so never call operator new.
int* volatile g_sink = nullptr;
char* volatile g_bytes = nullptr;

// p_size bytes from a new-expression, seen to escape.
std::unique_ptr<char[]> bytes(std::size_t p_size) {
  auto made = std::make_unique<char[]>(p_size);
  g_bytes = made.get();
  return made;
}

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

TEST_F(AllocationsTest, HeldBytesCountWhatIsTakenAndNotGivenBackAndTheMostHeld) {
  {
    const HeldBytes held;
    auto kept = bytes(1000);
    {
      auto returned = bytes(5000);
      EXPECT_GE(held.get(), 6000);
    }
    EXPECT_GE(held.get(), 1000);
    EXPECT_LT(held.get(), 5000);
    // The peak stays where both were held; a smaller request after the release leaves it.
    const long long both = held.peak();
    EXPECT_GE(both, 6000);
    auto small = bytes(2000);
    EXPECT_EQ(held.peak(), both);
    small.reset();
    kept.reset();
    EXPECT_EQ(held.get(), 0);
    EXPECT_EQ(held.peak(), both);
  }
  // The next counter starts from nothing.
  const HeldBytes again;
  EXPECT_EQ(again.peak(), 0);
  auto taken = bytes(100);
  EXPECT_GE(again.peak(), 100);
  EXPECT_LT(again.peak(), 1000);
}

TEST_F(AllocationsTest, LimitRefusesLargerRequestsOnItsThreadAndCountsThem) {
  const ScopedAllocationLimit limit(64);
  EXPECT_THROW(static_cast<void>(bytes(65)), std::bad_alloc);
  g_bytes = new (std::nothrow) char[65];
  EXPECT_EQ(g_bytes, nullptr);
  EXPECT_EQ(limit.refused(), 2u);
  auto allowed = bytes(64);
  EXPECT_NE(allowed, nullptr);
  // Other threads are not limited.
  bool allocatedElsewhere = false;
  std::thread other([&allocatedElsewhere] {
    auto large = bytes(4096);
    allocatedElsewhere = large != nullptr;
  });
  other.join();
  EXPECT_TRUE(allocatedElsewhere);
  EXPECT_EQ(limit.refused(), 2u);
}

}  // namespace
