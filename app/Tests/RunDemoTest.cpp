// SPDX-License-Identifier: MIT
// scripts/core-image demo as `make demo` calls it, seen as its user sees it: the gdb command it
// prints last, pasted as printed on a machine with no gdb start-up files, and what it says when
// no core image can be written. Also scripts/core-image write when the program is not there.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Environment.hpp"
#include "ProgramRun.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::ProgramRunOptions;
using kel::test::runProgram;

std::vector<std::string> linesOf(const std::string& p_text) {
  std::vector<std::string> lines;
  std::istringstream stream(p_text);
  std::string line;
  while (std::getline(stream, line)) {
    lines.push_back(line);
  }
  return lines;
}

std::string valueAfter(const std::string& p_text, const std::string& p_prefix) {
  for (const auto& line : linesOf(p_text)) {
    if (line.rfind(p_prefix, 0) == 0) {
      return line.substr(p_prefix.size());
    }
  }
  return {};
}

// An environment as on a fresh machine: a home directory with nothing in it, so that gdb reads
// no ~/.gdbinit and no ~/.config/gdb/gdbinit.
ProgramRunOptions freshMachine(const std::string& p_home) {
  ProgramRunOptions options;
  options.environment = {{"HOME", p_home}, {"XDG_CONFIG_HOME", p_home + "/.config"}};
  options.limit = std::chrono::seconds(90);
  return options;
}

// A build directory as core-image demo knows it (app/kel-demo and the extension staged where the
// program's loader looks, ../share/kel/gdb, and lldb's commands in share/kel/lldb, each with the
// reader's package beside it), made at p_root by copying the real one's files.
std::string copyOfBuildTree(const std::string& p_root) {
  const fs::path demo(KEL_DEMO_PATH);
  fs::create_directories(fs::path(p_root) / "app");
  fs::copy_file(demo, fs::path(p_root) / "app" / "kel-demo");
  const fs::path share = fs::path("share") / "kel";
  fs::create_directories(fs::path(p_root) / share);
  fs::copy(demo.parent_path() / ".." / share, fs::path(p_root) / share,
           fs::copy_options::recursive);
  return p_root;
}

struct BuildTree {
  const char* name;
  bool withSpace;
};

// For the test names that ctest shows.
void PrintTo(const BuildTree& p_tree, std::ostream* p_out) { *p_out << p_tree.name; }

class RunDemoCommandTest : public testing::TestWithParam<BuildTree> {};

INSTANTIATE_TEST_SUITE_P(BuildTrees, RunDemoCommandTest,
                         testing::Values(BuildTree{"TheBuildTree", false},
                                         BuildTree{"ACopyWhosePathHoldsASpace", true}),
                         [](const testing::TestParamInfo<BuildTree>& p_info) {
                           return std::string(p_info.param.name);
                         });

// The last line core-image demo prints is the command to paste; with -batch and kel-pools added it
// must show the demo's pool, which it can only when gdb loaded the extension by itself.
TEST_P(RunDemoCommandTest, LastPrintedCommandLoadsTheExtensionAndShowsThePool) {
  const std::string scratch = kel::test::makeTemporaryDirectory("kel-run-demo");
  const std::string home = scratch + "/home";
  fs::create_directories(home);
  const std::string buildDir = GetParam().withSpace
                                   ? copyOfBuildTree(scratch + "/kel build")
                                   : fs::path(KEL_DEMO_PATH).parent_path().parent_path().string();
  ProgramRunOptions options = freshMachine(home);
  options.coreDumps = true;

  const auto demo = runProgram({KEL_CORE_IMAGE_PATH, "demo", buildDir}, options);
  const std::string runDir = valueAfter(demo.standardOutput, "run directory: ");
  ASSERT_FALSE(demo.timedOut) << demo.standardOutput;
  EXPECT_FALSE(demo.signaled);
  EXPECT_EQ(demo.exitStatus, 0) << demo.standardOutput;
  const auto lines = linesOf(demo.standardOutput);
  ASSERT_GE(lines.size(), 2u) << demo.standardOutput;
  const std::string command = lines.back();
  EXPECT_EQ(lines[lines.size() - 2], "open the image in gdb, then type kel-pools or kel-threads:");
  // Said above the gdb command where gdb will warn that a section of the image is too small.
  const bool noted = lines.size() >= 3 && lines[lines.size() - 3].rfind("note: gdb ", 0) == 0;
  ASSERT_EQ(command.rfind("gdb ", 0), 0u) << "the last line is no gdb command: " << command;
  if (GetParam().withSpace) {
    EXPECT_NE(command.find("'" + buildDir + "/app/kel-demo'"), std::string::npos) << command;
  }

  const std::string pasted = "gdb -batch -ex kel-pools " + command.substr(4);
  ProgramRunOptions gdbOptions = freshMachine(home);
  const auto gdb = runProgram({"/bin/sh", "-c", pasted + " 2>&1"}, gdbOptions);
  ASSERT_FALSE(gdb.timedOut) << pasted;
  const std::string& output = gdb.standardOutput;
  EXPECT_EQ(output.find("auto-loading has been declined"), std::string::npos) << output;
  EXPECT_EQ(output.find("Undefined command"), std::string::npos) << output;
  EXPECT_NE(output.find("pool \"MainWorkerPool\": thread "), std::string::npos) << output;
  EXPECT_NE(output.find(", main, variable workerPool (by value)\n"), std::string::npos) << output;
  EXPECT_NE(output.find("\n  limit 10; running 10, pending 0, finished 0; finished total 0\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(noted, output.find("' in core file too small.") != std::string::npos) << output;

  // The lldb 16 line above it (a note on gdb's warnings may stand between), pasted with
  // --batch and kel-pools added, shows the same pool.
  ASSERT_GE(lines.size(), 4u) << demo.standardOutput;
  EXPECT_EQ(lines[lines.size() - (noted ? 5 : 4)],
            "open the image in lldb 16, then type kel-pools or kel-threads:");
  const std::string lldbCommand = lines[lines.size() - (noted ? 4 : 3)];
  ASSERT_EQ(lldbCommand.rfind("lldb-16 ", 0), 0u) << "no lldb command: " << lldbCommand;
  if (std::string(KEL_LLDB_PATH).empty()) {
    GTEST_SKIP() << "lldb-16 is not installed (scripts/install-deps installs it)";
  }
  const auto lldb =
      runProgram({"/bin/sh", "-c", lldbCommand + " --batch -o kel-pools 2>&1"}, freshMachine(home));
  ASSERT_FALSE(lldb.timedOut) << lldbCommand;
  EXPECT_NE(lldb.standardOutput.find(", main, variable workerPool (by value)\n"), std::string::npos)
      << lldb.standardOutput;
  EXPECT_NE(lldb.standardOutput.find("\n  limit 10; running 10, pending 0, finished 0; finished "
                                     "total 0\n"),
            std::string::npos)
      << lldb.standardOutput;

  kel::test::removeUnlessFailed(runDir);
  kel::test::removeUnlessFailed(scratch);
}

// Hard limit 0 (as `ulimit -c 0` leaves it) and the gdb way forbidden: no image can come, and
// core-image demo must say so, with the core pattern and the limits and where to read what to
// change.
TEST(RunDemoTest, WithoutAnImageSaysWhyAndWhatToChangeAndFails) {
  const std::string scratch = kel::test::makeTemporaryDirectory("kel-run-demo-no-image");
  const std::string buildDir = copyOfBuildTree(scratch + "/build");
  ProgramRunOptions options = freshMachine(scratch);
  options.coreDumps = false;
  options.environment.emplace_back("KEL_CORE_METHOD", "kernel");

  const auto outcome = runProgram({KEL_CORE_IMAGE_PATH, "demo", buildDir}, options);

  ASSERT_FALSE(outcome.timedOut);
  EXPECT_FALSE(outcome.signaled);
  EXPECT_NE(outcome.exitStatus, 0) << outcome.standardOutput;
  const std::string& text = outcome.standardOutput;
  for (const char* expected : {
           "\nended: by SIGABRT after ",
           "\ncore image: none was written\n",
           "\n  the kernel wrote no image: core pattern '",
           "', ulimit -c 0 (hard limit 0)\n",
           "\n    the hard limit forbids images: raise it",
           "\n  core_pattern: '",
           "'; ulimit -c: 0 (hard limit 0)\n",
           "\n  to get one: see docs/core-image.md",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << "no \"" << expected << "\" in:\n" << text;
  }
  EXPECT_EQ(text.find("gdb -iex"), std::string::npos) << "a command for an image that is not there";
  kel::test::removeUnlessFailed(scratch);
}

// A gdb that shows nothing of the image and writes nothing: core-image demo must still say so,
// print the command to open the image as its last line, and fail.
TEST(RunDemoTest, WhenGdbShowsNoPoolStillPrintsTheCommandAndFails) {
  const std::string scratch = kel::test::makeTemporaryDirectory("kel-run-demo-silent-gdb");
  const std::string buildDir = copyOfBuildTree(scratch + "/build");
  const std::string bin = scratch + "/bin";
  fs::create_directories(bin);
  const std::string path = kel::test::environmentText("PATH", "/usr/bin:/bin");
  {
    // Silent and failing when asked for kel's commands; the real gdb for anything else, such
    // as writing the image.
    std::ofstream gdb(bin + "/gdb");
    gdb << "#!/bin/sh\n"
           "for argument in \"$@\"; do\n"
           "  [ \"$argument\" = kel-pools ] && exit 1\n"
           "done\n"
           "PATH='"
        << path << "' exec gdb \"$@\"\n";
  }
  fs::permissions(bin + "/gdb", fs::perms::owner_all);
  ProgramRunOptions options = freshMachine(scratch);
  options.coreDumps = true;
  options.environment.emplace_back("PATH", bin + ":" + path);

  const auto outcome = runProgram({KEL_CORE_IMAGE_PATH, "demo", buildDir}, options);

  ASSERT_FALSE(outcome.timedOut);
  EXPECT_FALSE(outcome.signaled);
  EXPECT_NE(outcome.exitStatus, 0) << outcome.standardOutput;
  const std::string& text = outcome.standardOutput;
  EXPECT_NE(text.find("\ngdb did not show the demo's pool; it said:\n"), std::string::npos) << text;
  const auto lines = linesOf(text);
  ASSERT_GE(lines.size(), 2u) << text;
  EXPECT_EQ(lines[lines.size() - 2], "open the image in gdb, then type kel-pools or kel-threads:")
      << text;
  EXPECT_EQ(lines.back().rfind("gdb -iex ", 0), 0u) << text;
  kel::test::removeUnlessFailed(valueAfter(text, "run directory: "));
  kel::test::removeUnlessFailed(scratch);
}

// A program that is not there is named, whichever way it was given; nothing goes to standard
// output, which is for the image's path alone.
TEST(WriteCoreImageTest, NamesTheProgramItCannotFind) {
  struct Case {
    const char* program;
    const char* message;
  };
  const Case cases[] = {
      {"kel-no-such-program", "core-image: program not found in PATH: kel-no-such-program\n"},
      {"/nonexistent/kel-demo", "core-image: no such program: /nonexistent/kel-demo\n"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.program);
    const std::string directory = kel::test::makeTemporaryDirectory("kel-unknown-program");
    // Standard error to a file, so that standard output stays what the script alone wrote.
    const std::string errors = directory + "/stderr";
    const auto outcome = runProgram({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$ERRORS\"",
                                     KEL_CORE_IMAGE_PATH, "write", directory, testCase.program},
                                    {{{"ERRORS", errors}}, {}, false, std::chrono::seconds(30)});
    EXPECT_FALSE(outcome.signaled);
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.standardOutput, "");
    std::ifstream errorFile(errors);
    const std::string errorText((std::istreambuf_iterator<char>(errorFile)),
                                std::istreambuf_iterator<char>());
    EXPECT_EQ(errorText, testCase.message);
    kel::test::removeUnlessFailed(directory);
  }
}

}  // namespace
