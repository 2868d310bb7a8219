// SPDX-License-Identifier: MIT
#include "ProgramRun.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>

#include <gtest/gtest.h>

// Starts a program in a process group of its own with standard output on a pipe, then loops in the
// parent, reaping the child, watching the deadline and draining the pipe. The environment and
// pointer arrays are built before the fork, because the child may not allocate memory. The child
// reports a failed start only through exit status 126 or 127, which the parent turns into a test
// failure. The directory helpers give a test scratch space and keep it after a failure.
extern char** environ;

namespace kel::test {

namespace {

// The test's environment with the options' variables laid over it.
std::vector<std::string> childEnvironment(const ProgramRunOptions& p_options) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
    const auto equals = text.find('=');
    if (equals != std::string::npos) {
      variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  for (const auto& [name, value] : p_options.environment) {
    variables[name] = value;
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) {
    result.push_back(name + "=" + value);
  }
  return result;
}

// The pointers lead into p_strings itself, so those strings must outlive the exec unchanged; the
// closing null ends the array for execve.
std::vector<char*> pointersTo(std::vector<std::string>& p_strings) {
  std::vector<char*> result;
  for (auto& text : p_strings) {
    result.push_back(text.data());
  }
  result.push_back(nullptr);
  return result;
}

// Only async-signal-safe calls between fork and exec: the test may have threads.
[[noreturn]] void execInChild(int p_outputFd, const ProgramRunOptions& p_options,
                              char* const* p_argv, char* const* p_envp) {
  // A new group lets the parent's kill(-child) reach the program's descendants too.
  setpgid(0, 0);
  dup2(p_outputFd, STDOUT_FILENO);
  close(p_outputFd);
  const int nullFd = open("/dev/null", O_RDONLY);
  if (nullFd >= 0) {
    dup2(nullFd, STDIN_FILENO);
    close(nullFd);
  }
  // Zero-initialised: without coreDumps both the soft and the hard limit become 0; with it the
  // soft limit rises only as far as the inherited hard one.
  struct rlimit core {};
  if (p_options.coreDumps) {
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max;
  }
  setrlimit(RLIMIT_CORE, &core);
  if (!p_options.workingDirectory.empty() && chdir(p_options.workingDirectory.c_str()) != 0) {
    _exit(126);
  }
  execve(p_argv[0], p_argv, p_envp);
  _exit(127);
}

}  // namespace

std::string ProgramRunOutcome::describe() const {
  if (timedOut) {
    return "killed after the time limit";
  }
  if (signaled) {
    return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  }
  return "exit status " + std::to_string(exitStatus);
}

ProgramRunOutcome runProgram(const std::vector<std::string>& p_arguments,
                             const ProgramRunOptions& p_options) {
  ProgramRunOutcome outcome;
  std::vector<std::string> arguments = p_arguments;
  std::vector<std::string> environment = childEnvironment(p_options);
  std::vector<char*> argv = pointersTo(arguments);
  std::vector<char*> envp = pointersTo(environment);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return outcome;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(pipeFds[0]);
    close(pipeFds[1]);
    return outcome;
  }
  if (child == 0) {
    close(pipeFds[0]);
    const int outputFd = dup(pipeFds[1]);  // without O_CLOEXEC, to survive the exec
    execInChild(outputFd, p_options, argv.data(), envp.data());
  }
  setpgid(child, child);  // also here, so that the watchdog never misses the group
  // While the parent held this write end, read would never report end of file.
  close(pipeFds[1]);

  const auto deadline = start + p_options.limit;
  bool outputOpen = true;
  bool exited = false;
  int status = 0;
  // Waits for both events, as either can come first: a descendant may hold the pipe after the
  // child exits, or the child may close its output and run on.
  while (outputOpen || !exited) {
    if (!exited) {
      const pid_t waited = waitpid(child, &status, WNOHANG);
      if (waited == child) {
        exited = true;
        outcome.elapsed = std::chrono::steady_clock::now() - start;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome.timedOut = true;
      kill(-child, SIGKILL);
      if (!exited) {
        waitpid(child, &status, 0);
        exited = true;
        outcome.elapsed = std::chrono::steady_clock::now() - start;
      }
      break;
    }
    if (outputOpen) {
      pollfd readable{pipeFds[0], POLLIN, 0};
      // The 20 ms timeout brings a silent program back to the waitpid and deadline checks. A
      // hang-up also wakes poll, and read then returns 0.
      if (poll(&readable, 1, 20) > 0) {
        char buffer[4096];
        const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
        if (got > 0) {
          outcome.standardOutput.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          outputOpen = false;
        }
      }
    } else {
      usleep(5000);
    }
  }
  close(pipeFds[0]);

  // After a timeout, signaled, signal and exitStatus keep their defaults; describe() tests
  // timedOut first.
  if (!outcome.timedOut) {
    outcome.signaled = WIFSIGNALED(status);
    outcome.signal = outcome.signaled ? WTERMSIG(status) : 0;
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!outcome.signaled && (outcome.exitStatus == 126 || outcome.exitStatus == 127)) {
      ADD_FAILURE() << "could not start " << p_arguments.at(0);
    }
  }
  return outcome;
}

std::string makeTemporaryDirectory(const std::string& p_prefix) {
  std::string pattern = testing::TempDir() + p_prefix + ".XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return {};
  }
  return pattern;
}

void removeUnlessFailed(const std::string& p_directory) {
  if (p_directory.empty()) {
    return;
  }
  // Asks about the whole test program, so an earlier test's failure also keeps this directory.
  if (testing::UnitTest::GetInstance()->Failed()) {
    std::cerr << "left for a look: " << p_directory << "\n";
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(p_directory, ignored);
}

}  // namespace kel::test
