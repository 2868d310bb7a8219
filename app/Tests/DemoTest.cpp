// SPDX-License-Identifier: MIT
// kel-demo seen from outside, as its users see it: how the process ends, how long it lives,
// and what it prints, and what it answers on its command line.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// What kel-demo wrote to standard error when run as runWithArguments() runs it.
struct ArgumentsOutcome {
  kel::test::ProgramRunOutcome run;
  std::string standardError;
};

// kel-demo with p_arguments, its standard error caught in a file, its standard output to
// p_standardOutput when that is given (a file such as /dev/full) and captured otherwise.
ArgumentsOutcome runWithArguments(const std::vector<std::string>& p_arguments,
                                  const std::string& p_standardOutput = "") {
  const std::string directory = kel::test::makeTemporaryDirectory("kel-demo-arguments");
  const std::string errors = directory + "/stderr";
  const std::string redirection = p_standardOutput.empty() ? "" : " >\"$OUTPUT\"";
  std::vector<std::string> command = {
      "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$ERRORS\"" + redirection, KEL_DEMO_PATH};
  command.insert(command.end(), p_arguments.begin(), p_arguments.end());
  ProgramRunOptions options;
  options.environment = {{"ERRORS", errors}, {"OUTPUT", p_standardOutput}};
  options.limit = std::chrono::seconds(20);
  ArgumentsOutcome outcome{runProgram(command, options), {}};
  std::ifstream errorFile(errors);
  outcome.standardError.assign(std::istreambuf_iterator<char>(errorFile),
                               std::istreambuf_iterator<char>());
  kel::test::removeUnlessFailed(directory);
  return outcome;
}

const char* const kUsageLine = "usage: kel-demo [--help | --version]\n";

// --help and --version answer on standard output and exit 0, well before the abort a run of
// the demo ends in; the usage names both.
TEST(DemoArgumentsTest, HelpAndVersionAnswerOnStandardOutputAndExitZero) {
  const auto help = runWithArguments({"--help"});
  ASSERT_FALSE(help.run.timedOut);
  EXPECT_FALSE(help.run.signaled) << "kel-demo --help ended with " << help.run.describe();
  EXPECT_EQ(help.run.exitStatus, 0);
  EXPECT_EQ(help.run.standardOutput.rfind(kUsageLine, 0), 0u) << help.run.standardOutput;
  EXPECT_NE(help.run.standardOutput.find("core image"), std::string::npos)
      << help.run.standardOutput;
  EXPECT_EQ(help.standardError, "");

  const auto version = runWithArguments({"--version"});
  ASSERT_FALSE(version.run.timedOut);
  EXPECT_FALSE(version.run.signaled) << "kel-demo --version ended with " << version.run.describe();
  EXPECT_EQ(version.run.exitStatus, 0);
  EXPECT_EQ(version.run.standardOutput, std::string("kel-demo ") + KEL_PROJECT_VERSION + "\n");
  EXPECT_EQ(version.standardError, "");
}

// Anything else on the command line, a near miss, an empty argument, or an extra one after a
// good one, is refused with status 2: a line that says what is wrong, then the usage, all on
// standard error, nothing on standard output, and no run of the demo.
TEST(DemoArgumentsTest, AnyOtherArgumentsGiveTheUsageOnStandardErrorAndStatusTwo) {
  const std::string usage = runWithArguments({"--help"}).run.standardOutput;
  ASSERT_EQ(usage.rfind(kUsageLine, 0), 0u) << usage;
  struct Case {
    std::vector<std::string> arguments;
    const char* complaint;
  };
  const Case cases[] = {
      {{"-h"}, "kel-demo: unknown argument: -h\n"},
      {{"--helpme"}, "kel-demo: unknown argument: --helpme\n"},
      {{"help"}, "kel-demo: unknown argument: help\n"},
      {{""}, "kel-demo: unknown argument: \n"},
      {{"--help", "--version"}, "kel-demo: takes at most one argument\n"},
      {{"--version", "x"}, "kel-demo: takes at most one argument\n"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testing::PrintToString(testCase.arguments));
    const auto outcome = runWithArguments(testCase.arguments);
    ASSERT_FALSE(outcome.run.timedOut);
    EXPECT_FALSE(outcome.run.signaled) << "kel-demo ended with " << outcome.run.describe();
    EXPECT_EQ(outcome.run.exitStatus, 2);
    EXPECT_EQ(outcome.run.standardOutput, "");
    EXPECT_EQ(outcome.standardError, testCase.complaint + usage);
  }
}

// An answer that cannot be written (standard output on a full device) must not exit 0.
TEST(DemoArgumentsTest, AnAnswerThatCannotBeWrittenExitsWithStatusOne) {
  for (const char* argument : {"--help", "--version"}) {
    SCOPED_TRACE(argument);
    const auto outcome = runWithArguments({argument}, "/dev/full");
    ASSERT_FALSE(outcome.run.timedOut);
    EXPECT_FALSE(outcome.run.signaled) << "kel-demo ended with " << outcome.run.describe();
    EXPECT_EQ(outcome.run.exitStatus, 1);
  }
}

}  // namespace
