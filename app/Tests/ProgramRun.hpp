// SPDX-License-Identifier: MIT
// Runs another program to its end, the way the demo's tests need it: its standard output
// captured, its standard error passed through (so that a sanitizer's report shows in the
// test's output), its end status told apart as signal or exit status, the wall time from the
// start to its end, and a watchdog that kills it and all it started when it hangs.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kel::test {

struct ProgramRunOptions {
  // Added to (or replacing) the test's own environment, as NAME=value.
  std::vector<std::pair<std::string, std::string>> environment;
  // The working directory of the program; empty keeps the test's.
  std::string workingDirectory;
  // Whether the program may write a core image (RLIMIT_CORE unlimited) or not (0).
  bool coreDumps = false;
  // The program and everything it started are killed after this long.
  std::chrono::seconds limit{30};
};

struct ProgramRunOutcome {
  bool timedOut = false;
  bool signaled = false;
  int signal = 0;      // when signaled
  int exitStatus = 0;  // when not signaled
  std::string standardOutput;
  std::chrono::steady_clock::duration elapsed{};

  // "signal 6 (Aborted)", "exit status 1" or "killed after the time limit", for messages.
  std::string describe() const;
};

// p_arguments[0] is the program's path. Fails the calling test (ADD_FAILURE) when the
// program cannot be started at all.
ProgramRunOutcome runProgram(const std::vector<std::string>& p_arguments,
                             const ProgramRunOptions& p_options = {});

// A fresh directory under the test's temporary directory.
std::string makeTemporaryDirectory(const std::string& p_prefix);

// Removes p_directory with all it holds, unless the running test has failed: then it stays
// for a look, and the failure message names it.
void removeUnlessFailed(const std::string& p_directory);

}  // namespace kel::test
