// SPDX-License-Identifier: MIT
// The core image kel-demo exists for, written by scripts/core-image and read back with
// gdb in batch mode: eleven threads, the main thread waiting in the pool's join, nine workers
// pausing, and the worker with the smallest count in abort() called from its count. lldb (in
// batch mode, without its Python) and elfutils' eu-stack read the same facts from the image.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramRun.hpp"

namespace {

using kel::test::ProgramRunOptions;
using kel::test::runProgram;

// One thread of the image as a reader shows it: the function of each frame, by frame level
// (innermost first).
struct ThreadStack {
  int number = 0;
  std::vector<std::string> functions;

  // Level of the innermost frame running p_function, or -1.
  int indexOf(const std::string& p_function) const {
    const auto found = std::find(functions.begin(), functions.end(), p_function);
    return found == functions.end() ? -1 : static_cast<int>(found - functions.begin());
  }
  int abortIndex() const {
    const int plain = indexOf("abort");
    return plain >= 0 ? plain : indexOf("__GI_abort");
  }
};

// A function's name as a reader prints it, without its parameters, offset or source
// position: "kel::thread::BoostThread::sleep(p_duration=...) at BoostThread.cpp:63:3" and
// "kel::thread::BoostThread::sleep(boost::posix_time::time_duration const&)" both become
// "kel::thread::BoostThread::sleep". lldb names a frame of an inlined function "outer()
// [inlined] inner()"; the frame runs the inner one.
std::string bareName(std::string p_text) {
  const std::string inlined = " [inlined] ";
  const auto inner = p_text.rfind(inlined);
  if (inner != std::string::npos) {
    p_text = p_text.substr(inner + inlined.size());
  }
  return p_text.substr(0, std::min({p_text.find('('), p_text.find(" + "), p_text.find(" at ")}));
}

// How a reader prints the stacks of all threads: a line that starts a thread (group 1: its
// number) and a line of one of its frames (group 1: the frame's level, group 2: the function).
struct BacktraceFormat {
  std::regex threadLine;
  std::regex frameLine;
};

// gdb's `thread apply all bt`: "Thread 3 (Thread 0x7f... (LWP 9177)):" starts a thread;
// "#4  0x... in name (args) at ..." or "#0  name (args) at ..." is one of its frames. A name
// may hold " (" itself ("bool (*)()" in a template argument); the level is what places a
// frame, and the names looked for have no blanks.
const BacktraceFormat kGdbFormat{std::regex(R"(^Thread (\d+) \(.*\):$)"),
                                 std::regex(R"(^#(\d+)\s+(?:0x[0-9a-f]+ in )?(.+?) \()")};

// lldb's `thread backtrace all`: "* thread #1, name = 'kel-demo', stop reason = ..." starts a
// thread; "    frame #3: 0x... kel-demo`TolvikThread::run() [inlined]
// TolvikThread::doCount(this=<unavailable>) const at main.cpp:29:15" is one of its frames.
const BacktraceFormat kLldbFormat{
    std::regex(R"(^\*?\s*thread #(\d+)[,:].*$)"),
    std::regex(R"(^\s*\*?\s*frame #(\d+): 0x[0-9a-f]+ (?:[^`\s]+`)?(.*)$)")};

// eu-stack -i: "TID 9177:" starts a thread; "#4  0x0000... TolvikThread::doCount() const" is
// one of its frames (one without a symbol has no name).
const BacktraceFormat kEuStackFormat{std::regex(R"(^TID (\d+):$)"),
                                     std::regex(R"(^#(\d+)\s+0x[0-9a-f]+(?:\s+(.*))?$)")};

std::vector<ThreadStack> parseBacktraces(const std::string& p_output,
                                         const BacktraceFormat& p_format) {
  std::vector<ThreadStack> threads;
  std::istringstream lines(p_output);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, match, p_format.threadLine)) {
      threads.push_back({std::stoi(match[1]), {}});
    } else if (!threads.empty() && std::regex_search(line, match, p_format.frameLine)) {
      auto& functions = threads.back().functions;
      const size_t level = std::stoul(match[1]);
      if (functions.size() <= level) {
        functions.resize(level + 1);
      }
      functions[level] = bareName(match[2]);
    }
  }
  return threads;
}

std::string joined(const std::vector<std::string>& p_parts) {
  std::string result;
  for (const auto& part : p_parts) {
    result += (result.empty() ? "" : " <- ") + part;
  }
  return result;
}

std::string gdbBatch(const std::string& p_core, const std::vector<std::string>& p_commands) {
  std::vector<std::string> arguments = {
      KEL_GDB_PATH, "-nx", "-batch", "-ex", "set width 0", "-ex", "set pagination off"};
  for (const auto& command : p_commands) {
    arguments.push_back("-ex");
    arguments.push_back(command);
  }
  arguments.push_back(KEL_DEMO_PATH);
  arguments.push_back(p_core);
  ProgramRunOptions options;
  options.limit = std::chrono::seconds(60);
  const auto outcome = runProgram(arguments, options);
  EXPECT_FALSE(outcome.timedOut) << "gdb did not finish";
  return outcome.standardOutput;
}

// An image of kel-demo and, once read, what a reader made of it.
struct CoreImage {
  std::string directory;
  std::string writeOutcome;
  std::string core;
  std::string backtraces;
  std::vector<ThreadStack> threads;
};

// KEL_CORE_METHOD for scripts/core-image: "" lets it choose as the machine's core
// pattern says, "gdb" forces the way taken where images are piped to a handler.
CoreImage writeCoreImage(const std::string& p_method) {
  CoreImage image;
  ProgramRunOptions options;
  options.coreDumps = true;
  options.limit = std::chrono::seconds(60);
  options.environment = {{"KEL_CORE_METHOD", p_method}};
  image.directory = kel::test::makeTemporaryDirectory("kel-core-image");
  const auto outcome =
      runProgram({KEL_CORE_IMAGE_PATH, "write", image.directory, KEL_DEMO_PATH}, options);
  image.writeOutcome = outcome.describe();
  std::string path = outcome.standardOutput;
  if (!path.empty() && path.back() == '\n') {
    path.pop_back();
  }
  if (!outcome.signaled && outcome.exitStatus == 0 && path.find('\n') == std::string::npos) {
    image.core = path;
  }
  return image;
}

CoreImage imageReadByGdb(const std::string& p_method) {
  CoreImage image = writeCoreImage(p_method);
  if (!image.core.empty()) {
    image.backtraces = gdbBatch(image.core, {"thread apply all bt"});
    image.threads = parseBacktraces(image.backtraces, kGdbFormat);
  }
  return image;
}

// Where a thread of the demo can be at the abort, and how many threads are there.
struct Place {
  std::string name;
  std::function<bool(const ThreadStack&)> holds;
  int expected;
};

const Place kMainInJoin{"main thread in BoostThreadPool::join, called from main",
                        [](const ThreadStack& p_thread) {
                          const int join = p_thread.indexOf("kel::thread::BoostThreadPool::join");
                          return join >= 0 && p_thread.indexOf("main") > join &&
                                 p_thread.abortIndex() < 0;
                        },
                        1};
const Place kWorkerInAbort{"worker in abort, called directly from TolvikThread::doCount",
                           [](const ThreadStack& p_thread) {
                             const int abort = p_thread.abortIndex();
                             return abort >= 0 &&
                                    p_thread.indexOf("TolvikThread::doCount") == abort + 1;
                           },
                           1};

// The nine workers that pause: in BoostThread::sleep, under p_caller (a reader that drops the
// inlined TolvikThread::doCount frame is asked for BoostThread::main instead).
Place workersInSleepUnder(const std::string& p_caller) {
  return {"worker in BoostThread::sleep, under " + p_caller,
          [p_caller](const ThreadStack& p_thread) {
            const int sleep = p_thread.indexOf("kel::thread::BoostThread::sleep");
            return sleep >= 0 && p_thread.indexOf(p_caller) > sleep && p_thread.abortIndex() < 0;
          },
          9};
}

// Eleven threads, each in exactly one of p_places, as many in each as it expects.
void expectEachThreadInOnePlace(const std::vector<ThreadStack>& p_threads,
                                const std::vector<Place>& p_places, const std::string& p_output) {
  ASSERT_EQ(p_threads.size(), 11u) << p_output;
  std::map<int, int> placesOfThread;
  for (const auto& place : p_places) {
    SCOPED_TRACE(place.name);
    int count = 0;
    for (const auto& thread : p_threads) {
      if (place.holds(thread)) {
        ++count;
        ++placesOfThread[thread.number];
      }
    }
    EXPECT_EQ(count, place.expected);
  }
  for (const auto& thread : p_threads) {
    EXPECT_EQ(placesOfThread[thread.number], 1)
        << "thread " << thread.number << ": " << joined(thread.functions);
  }
}

// One image per way of writing it, shared by the tests of that way; every test fails (never
// passes) when there is none.
class CoreImageTest : public testing::TestWithParam<const char*> {
 protected:
  // The images are some 80 MB each (sparse); they stay only when a test failed.
  static void TearDownTestSuite() {
    for (const auto& [method, image] : s_images) {
      kel::test::removeUnlessFailed(image.directory);
    }
    s_images.clear();
  }

  void SetUp() override {
    auto found = s_images.find(GetParam());
    if (found == s_images.end()) {
      found = s_images.emplace(GetParam(), imageReadByGdb(GetParam())).first;
    }
    const CoreImage& image = found->second;
    ASSERT_FALSE(image.core.empty())
        << "scripts/core-image wrote no image (" << image.writeOutcome << ")";
    ASSERT_FALSE(image.threads.empty()) << "gdb showed no threads:\n" << image.backtraces;
    m_core = image.core;
    m_backtraces = image.backtraces;
    m_threads = image.threads;
  }

  static inline std::map<std::string, CoreImage> s_images;
  std::string m_core;
  std::string m_backtraces;
  std::vector<ThreadStack> m_threads;
};

INSTANTIATE_TEST_SUITE_P(Written, CoreImageTest, testing::Values("", "gdb"),
                         [](const testing::TestParamInfo<const char*>& p_info) {
                           return std::string(*p_info.param == '\0' ? "AsTheCorePatternSays"
                                                                    : "ThroughGdb");
                         });

TEST_P(CoreImageTest, GdbSeesTheProcessEndedBySigabrt) {
  EXPECT_NE(m_backtraces.find("Program terminated with signal SIGABRT"), std::string::npos)
      << m_backtraces.substr(0, 2000);
}

// Each thread is in exactly one of the three places the demo can be in at the abort.
TEST_P(CoreImageTest, ElevenThreadsOneInJoinNineInSleepOneInAbortFromDoCount) {
  expectEachThreadInOnePlace(
      m_threads, {kMainInJoin, workersInSleepUnder("TolvikThread::doCount"), kWorkerInAbort},
      m_backtraces);
}

// The workers got the ids 0 to 9 in the order of their creation, with the counts 10 down to
// 1, and the one that aborted is the one with count 1.
TEST_P(CoreImageTest, WorkersHaveIdsZeroToNineWithCountsTenToOneAndCountOneAborted) {
  std::vector<std::string> commands;
  for (const auto& thread : m_threads) {
    // The object is read in the thread main's frame: an optimiser may drop `this` from the
    // frames of doCount and run.
    const int level = thread.indexOf("kel::thread::BoostThread::main");
    if (level >= 0 && thread.indexOf("TolvikThread::doCount") >= 0) {
      const std::string number = std::to_string(thread.number);
      commands.push_back("thread " + number);
      commands.push_back("frame " + std::to_string(level));
      commands.push_back("printf \"worker " + number +
                         " %lu %lu\\n\", m_threadId, ((TolvikThread*)this)->m_iterationCount");
    }
  }
  const std::string output = gdbBatch(m_core, commands);

  static const std::regex workerLine(R"(^worker (\d+) (\d+) (\d+)$)");
  std::map<unsigned long, unsigned long> countOfId;
  int abortingCount = -1;
  std::istringstream lines(output);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, match, workerLine)) {
      const int number = std::stoi(match[1]);
      const unsigned long id = std::stoul(match[2]);
      const unsigned long count = std::stoul(match[3]);
      EXPECT_TRUE(countOfId.emplace(id, count).second) << "id " << id << " twice";
      for (const auto& thread : m_threads) {
        if (thread.number == number && thread.abortIndex() >= 0) {
          abortingCount = static_cast<int>(count);
        }
      }
    }
  }
  std::map<unsigned long, unsigned long> expected;
  for (unsigned long id = 0; id < 10; ++id) {
    expected[id] = 10 - id;
  }
  EXPECT_EQ(countOfId, expected) << output;
  EXPECT_EQ(abortingCount, 1) << output;
}

// The other readers of the image, each printing every thread's stack in its own way.
struct Reader {
  const char* name;
  std::function<std::vector<std::string>(const std::string& p_core)> arguments;
  const BacktraceFormat* format;
};

const Reader kLldb{"Lldb",
                   [](const std::string& p_core) {
                     // Batch mode runs the commands and quits; nothing of lldb's Python is
                     // needed (Debian's lldb 14 cannot load it and says so on standard error).
                     return std::vector<std::string>{
                         KEL_LLDB_PATH,     "--batch", "--no-lldbinit",
                         "--no-use-colors", "-o",      "thread backtrace all",
                         "--core",          p_core,    KEL_DEMO_PATH};
                   },
                   &kLldbFormat};
const Reader kEuStack{"EuStack",
                      [](const std::string& p_core) {
                        return std::vector<std::string>{KEL_EU_STACK_PATH, "-i", "-e",
                                                        KEL_DEMO_PATH, "--core=" + p_core};
                      },
                      &kEuStackFormat};

// For the test names that ctest shows.
void PrintTo(const Reader& p_reader, std::ostream* p_out) { *p_out << p_reader.name; }

// The same facts as gdb's, from lldb and eu-stack, on an image written either way. Neither
// reader shows the frame of TolvikThread::doCount, which the compilers inline into run(), on
// every pausing worker, so a pausing worker is one in BoostThread::sleep under the thread
// object's main().
class CoreImageReaderTest : public testing::TestWithParam<std::tuple<std::string, Reader>> {
 protected:
  void TearDown() override { kel::test::removeUnlessFailed(m_image.directory); }

  CoreImage m_image;
};

INSTANTIATE_TEST_SUITE_P(Read, CoreImageReaderTest,
                         testing::Combine(testing::Values(std::string(), std::string("gdb")),
                                          testing::Values(kLldb, kEuStack)),
                         [](const testing::TestParamInfo<std::tuple<std::string, Reader>>& p_info) {
                           return std::string(std::get<1>(p_info.param).name) +
                                  (std::get<0>(p_info.param).empty() ? "WrittenAsTheCorePatternSays"
                                                                     : "WrittenThroughGdb");
                         });

TEST_P(CoreImageReaderTest, ElevenThreadsOneInJoinNineInSleepOneInAbortFromDoCount) {
  const auto& [method, reader] = GetParam();
  m_image = writeCoreImage(method);
  ASSERT_FALSE(m_image.core.empty())
      << "scripts/core-image wrote no image (" << m_image.writeOutcome << ")";
  ProgramRunOptions options;
  options.limit = std::chrono::seconds(60);
  const auto outcome = runProgram(reader.arguments(m_image.core), options);
  ASSERT_FALSE(outcome.timedOut) << reader.name << " did not finish";
  m_image.backtraces = outcome.standardOutput;
  m_image.threads = parseBacktraces(m_image.backtraces, *reader.format);
  ASSERT_FALSE(m_image.threads.empty())
      << reader.name << " showed no threads (" << outcome.describe() << "):\n"
      << m_image.backtraces;

  expectEachThreadInOnePlace(
      m_image.threads,
      {kMainInJoin, workersInSleepUnder("kel::thread::BoostThread::main"), kWorkerInAbort},
      m_image.backtraces);
}

// The script's promise to its callers: never a success without an image. A program that
// exits (also with the status a shell gives for SIGABRT) leaves no image and fails the call.
TEST(WriteCoreImageTest, FailsWithoutPrintingAPathWhenTheProgramExits) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"exit status 0", "exit 0"},
      {"exit status 134, as a shell reports SIGABRT", "exit 134"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const std::string directory = kel::test::makeTemporaryDirectory("kel-no-core");
    const auto outcome =
        runProgram({KEL_CORE_IMAGE_PATH, "write", directory, "/bin/sh", "-c", testCase.script});
    EXPECT_FALSE(outcome.signaled) << outcome.describe();
    EXPECT_NE(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.standardOutput, "");
    kel::test::removeUnlessFailed(directory);
  }
}

}  // namespace
