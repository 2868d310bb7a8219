// SPDX-License-Identifier: MIT
// kel-demo's command line: --help and --version are answered, anything else is refused, all
// before main() runs. main() stays as it is, with no parameters, so that the core image of a
// run without arguments (main's frame and its lines, as the documents show them) is the same
// as ever. The C library of Linux (glibc) hands the program's constructors its arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel/Version.hpp"

namespace {

// The status of a wrong invocation, as the shell's builtins and most command-line tools have it.
constexpr int kUsageStatus = 2;

constexpr const char* kUsage =
    "usage: kel-demo [--help | --version]\n"
    "Runs ten counting workers in a thread pool and aborts about one second in, on purpose,\n"
    "so that the system writes a core image of a process with a live pool. See kel-demo(1).\n";

// Exits with p_status, or with 1 when what was written to p_stream did not all get out (a full
// disk, a closed pipe), which the status must not hide.
[[noreturn]] void exitAfterWriting(std::FILE* p_stream, int p_status) {
  std::exit(std::fflush(p_stream) == 0 && std::ferror(p_stream) == 0 ? p_status : 1);
}

// Runs before main(). Without arguments it returns, and main() runs the demo.
[[gnu::constructor]] void answerArguments(int argc, char** argv) {
  if (argc <= 1) {
    return;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    exitAfterWriting(stdout, EXIT_SUCCESS);
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kel-demo %d.%d.%d\n", KEL_VERSION_MAJOR, KEL_VERSION_MINOR, KEL_VERSION_PATCH);
    exitAfterWriting(stdout, EXIT_SUCCESS);
  }
  if (argc > 2) {
    std::fprintf(stderr, "kel-demo: takes at most one argument\n%s", kUsage);
  } else {
    std::fprintf(stderr, "kel-demo: unknown argument: %s\n%s", argv[1], kUsage);
  }
  exitAfterWriting(stderr, kUsageStatus);
}

}  // namespace
