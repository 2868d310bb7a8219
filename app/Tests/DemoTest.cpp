// SPDX-License-Identifier: MIT
// kel-demo seen from outside, as its users see it: how the process ends, how long it lives,
// and what it prints.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "Environment.hpp"
#include "ProgramRun.hpp"

namespace {

using kel::test::ProgramRunOptions;
using kel::test::runProgram;
using std::chrono::duration;

double secondsOf(std::chrono::steady_clock::duration p_elapsed) {
  return duration<double>(p_elapsed).count();
}

// The first worker to finish counts to 1: two pauses of 500 ms, then abort(). The lower
// bound leaves room for clock granularity only; the upper one catches a hang, not slowness.
TEST(DemoTest, EndsBySigabrtNoEarlierThanTwoPausesWithNothingOnStandardOutput) {
  ProgramRunOptions options;
  options.workingDirectory = kel::test::makeTemporaryDirectory("kel-demo-run");
  options.limit = std::chrono::seconds(30);

  const auto outcome = runProgram({KEL_DEMO_PATH}, options);

  ASSERT_FALSE(outcome.timedOut) << "kel-demo still ran after 30 s";
  EXPECT_TRUE(outcome.signaled && outcome.signal == SIGABRT)
      << "kel-demo ended with " << outcome.describe();
  EXPECT_GE(secondsOf(outcome.elapsed), 0.95);
  EXPECT_EQ(outcome.standardOutput, "");
  kel::test::removeUnlessFailed(options.workingDirectory);
}

// Every thread creation fails (a preloaded pthread_create that returns EAGAIN), so the first
// addPendingThread throws and main reports the kind of the exception. The pool, which owns
// the worker it refused, is destroyed before the line is written, and nothing may hang there.
TEST(DemoTest, FailedThreadCreationPrintsTheKindAndExitsWithStatusOne) {
  ProgramRunOptions options;
  options.limit = std::chrono::seconds(20);
  // The loader splits LD_PRELOAD at spaces, so a build directory with a space in its path
  // would lose the library: it is named bare and found through LD_LIBRARY_PATH instead.
  const std::string libraryPath = kel::test::environmentText("LD_LIBRARY_PATH");
  options.environment = {{"LD_PRELOAD", KEL_FAILING_PTHREAD_CREATE_NAME},
                         {"LD_LIBRARY_PATH", std::string(KEL_FAILING_PTHREAD_CREATE_DIR) +
                                                 (libraryPath.empty() ? "" : ":" + libraryPath)},
                         {"KEL_TEST_FAIL_EVERY_THREAD_CREATION", "1"}};
  // AddressSanitizer insists on coming first among the loaded libraries; here the preloaded
  // one comes first by design.
  options.environment.emplace_back(
      "ASAN_OPTIONS", kel::test::environmentText("ASAN_OPTIONS") + ":verify_asan_link_order=0");

  const auto outcome = runProgram({KEL_DEMO_PATH}, options);

  ASSERT_FALSE(outcome.timedOut) << "kel-demo still ran after 20 s";
  EXPECT_FALSE(outcome.signaled) << "kel-demo ended with " << outcome.describe();
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.standardOutput, "Mainthread: kel::IOException\n");
}

}  // namespace
