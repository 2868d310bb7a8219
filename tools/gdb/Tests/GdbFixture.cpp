// SPDX-License-Identifier: MIT
// kel_gdb_fixture OUT_DIR [wait]: builds a known state of exceptions, thread objects and pools,
// writes what the libraries themselves say about it into OUT_DIR, then aborts, so that a core
// image (or a debugger stopped at the abort) holds the same state for the gdb extension to read.
// With "wait" it writes OUT_DIR/waiting instead of aborting and waits there until it is killed,
// for a debugger to attach to.
//
// Files written: <name>.str with the str() of each held exception, idle.txt with the idle
// thread's id, joined.txt with the joined thread's id and label, and pool.txt with one line
// per collection of the busy pool ("pending <ids>", "finished <ids>", "running <ids>",
// "total <n>"); queues in their order, running by id, and jobs.txt with the ids of the jobs
// pool's running and pending job ("running <id>", "pending <id>"). The busy pool is held in
// main by value, through a global pointer and as the reference argument of the function that
// aborts; a pool with static storage sits beside it, a pool of jobs given as lambdas
// ("JobPool", limit 1: one job runs on its worker, one waits), one whose worker has run its
// job and waits idle ("IdlePool"), and one whose name holds a line break, a NUL and bytes that
// are not UTF-8, all held in main by value.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <list>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "kel/Exceptions.hpp"
#include "kel/thread/BoostThread.hpp"
#include "kel/thread/BoostThreadPool.hpp"

namespace {

std::atomic<bool> quickMayReturn(false);
// Set by the lambda job once it runs; it then runs until the process ends.
std::atomic<bool> jobBegun(false);
// How many bodies have begun: a thread object the pool counts running may not have reached
// its thread main yet, and the image is to show the running ones there.
std::atomic<int> bodiesBegun(0);

}  // namespace

// Holds until its stop flag is set, or returns once quickMayReturn is set when it is quick.
// Global, so that a debugger can name it in a cast.
class FixtureThread : public kel::thread::BoostThread {
 public:
  FixtureThread(const std::string& p_name, bool p_quick) : m_name(p_name), m_quick(p_quick) {}
  ~FixtureThread() override = default;

 protected:
  void run() override {
    ++bodiesBegun;
    const boost::posix_time::milliseconds slice(10);
    while (!getStopFlag() && !(m_quick && quickMayReturn)) {
      sleep(slice);
    }
  }

 private:
  const std::string m_name;
  const bool m_quick;
};

// A second level of derivation, whose own field follows those of FixtureThread.
class LabelledFixtureThread : public FixtureThread {
 public:
  explicit LabelledFixtureThread(int p_label) : FixtureThread("labelled", true), m_label(p_label) {}
  ~LabelledFixtureThread() override = default;

  int getLabel() const { return m_label; }

 private:
  const int m_label;
};

namespace {

void writeFile(const std::string& p_path, const std::string& p_text) {
  std::ofstream out(p_path, std::ios::binary);
  out << p_text;
  if (!out) {
    std::cerr << "cannot write " << p_path << std::endl;
    std::exit(2);
  }
}

// The threads of this process that the kernel still lists.
int threadsAlive() {
  DIR* const tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    std::cerr << "cannot list /proc/self/task" << std::endl;
    std::exit(2);
  }
  int count = 0;
  while (const dirent* const entry = readdir(tasks)) {
    count += entry->d_name[0] != '.' ? 1 : 0;
  }
  closedir(tasks);
  return count;
}

// Until the quick thread has finished and the pending thread that took its slot runs its body
// beside the held one: three bodies begun (held, quick, second), and three threads alive (main,
// held, second). The pool counts the quick one finished while its thread is still in its
// thread main, and starts the second before that thread reaches its own; an image taken then
// would show a finished object with a thread, or a running one without.
void waitFor(const kel::thread::BoostThreadPool& p_pool) {
  // The exit of the quick thread counts it finished and starts a pending thread in its slot.
  while (p_pool.getFinishedThreadsTotal() != 1 || p_pool.getPendingThreads() != 1 ||
         p_pool.getRunningThreads() != 2 || bodiesBegun != 3 || threadsAlive() != 3) {
    kel::thread::BoostThread::sleep(boost::posix_time::milliseconds(5));
  }
}

// Aborts with p_heldPool as a reference argument on the stack, unoptimised so that the
// argument stays readable at the abort.
#if defined(__clang__)
#define KEL_FIXTURE_UNOPTIMIZED __attribute__((noinline, optnone))
#else
#define KEL_FIXTURE_UNOPTIMIZED __attribute__((noinline, optimize("O0")))
#endif
[[noreturn]] KEL_FIXTURE_UNOPTIMIZED void abortHolding(
    const kel::thread::BoostThreadPool& p_heldPool, const std::string& p_waitingFile) {
  if (p_heldPool.getMaximumRunningThreads() == 0) {
    std::exit(3);
  }
  if (!p_waitingFile.empty()) {
    writeFile(p_waitingFile, "");
    for (;;) {
      pause();
    }
  }
  std::abort();
}

}  // namespace

// A pool with static storage, which no frame holds.
kel::thread::BoostThreadPool staticPool(3, "StaticPool");

// Read by the debugger; external so that they outlive every optimisation.
const kel::Exception* twoRecords = nullptr;
const kel::Exception* listRecords = nullptr;
const kel::Exception* noRecords = nullptr;
const kel::thread::BoostThread* idleThread = nullptr;
const kel::thread::BoostThread* joinedThread = nullptr;
const kel::thread::BoostThreadPool* busyPool = nullptr;
const kel::thread::BoostThreadPool* emptyPool = nullptr;

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "wait")) {
    std::cerr << "usage: kel_gdb_fixture OUT_DIR [wait]" << std::endl;
    return 2;
  }
  const std::string outDir = argv[1];
  const std::string waitingFile = argc == 3 ? outDir + "/waiting" : "";

  const kel::IllegalArgumentException fromList(std::list<kel::Exception::Data>{
      kel::Exception::Data("First cause", "/x/KELVORN/a/KELVORN/b.cpp", 0, "kel::IOException"),
      kel::Exception::Data("", "src/NoMarker.cpp", -3)});
  const kel::IllegalStateException empty{std::list<kel::Exception::Data>()};
  listRecords = &fromList;
  noRecords = &empty;

  FixtureThread idle("idle", false);
  idle.setStopFlag();
  idleThread = &idle;
  writeFile(outDir + "/idle.txt", std::to_string(idle.getThreadId()) + "\n");

  quickMayReturn = true;
  LabelledFixtureThread joined(42);
  joined.start();
  joined.join();
  joinedThread = &joined;
  writeFile(outDir + "/joined.txt",
            std::to_string(joined.getThreadId()) + " " + std::to_string(joined.getLabel()) + "\n");
  quickMayReturn = false;
  bodiesBegun = 0;

  // Limit 2: hold and quick run, two wait; then quick returns and the first waiting one
  // takes its slot.
  kel::thread::BoostThreadPool pool(2, "FixturePool");
  const uint64_t hold = pool.addPendingThread(new FixtureThread("hold", false));
  const uint64_t quick = pool.addPendingThread(new FixtureThread("quick", true));
  const uint64_t second = pool.addPendingThread(new FixtureThread("second", false));
  const uint64_t third = pool.addPendingThread(new FixtureThread("third", false));
  quickMayReturn = true;
  waitFor(pool);
  busyPool = &pool;
  writeFile(outDir + "/pool.txt", "pending " + std::to_string(third) + "\nfinished " +
                                      std::to_string(quick) + "\nrunning " + std::to_string(hold) +
                                      " " + std::to_string(second) + "\ntotal " +
                                      std::to_string(pool.getFinishedThreadsTotal()) + "\n");

  const kel::thread::BoostThreadPool unlimited(0, "");
  emptyPool = &unlimited;
  // A name that would forge a row of kel-pools if printed as it is, with a NUL and bytes that
  // are not UTF-8.
  const char forgedName[] = "x\nrunning   id 42   FakeThread LWP 4242\0\xff\xfe end";
  const kel::thread::BoostThreadPool forged(1, std::string(forgedName, sizeof forgedName - 1));

  // Jobs given as lambdas: the first runs for good, the second waits for its slot.
  kel::thread::BoostThreadPool jobs(1, "JobPool");
  auto [runningJob, runningResult] = jobs.addPendingTask([] {
    jobBegun = true;
    for (;;) {
      kel::thread::BoostThread::sleep(boost::posix_time::milliseconds(10));
    }
  });
  auto [pendingJob, pendingResult] = jobs.addPendingTask([] { return 42; });
  // A pool whose one worker has run its job and waits idle for the next.
  // Its idle time outlasts any reading, so that the worker is still there, idle, however long a
  // debugger takes to attach.
  kel::thread::BoostThreadPool idlePool(2, "IdlePool");
  idlePool.setIdleTime(std::chrono::hours(24));
  auto [doneJob, doneResult] = idlePool.addPendingTask([] { return 7; });
  doneResult.wait();
  while (!jobBegun || idlePool.getRunningThreads() != 0) {
    kel::thread::BoostThread::sleep(boost::posix_time::milliseconds(5));
  }
  writeFile(outDir + "/jobs.txt", "running " + std::to_string(runningJob) + "\npending " +
                                      std::to_string(pendingJob) + "\ndone " +
                                      std::to_string(doneJob) + "\n");

  writeFile(outDir + "/listRecords.str", fromList.str());
  writeFile(outDir + "/noRecords.str", empty.str());
  try {
    try {
      throw kel::IOException("Cannot read input", "/opt/build/KELVORN/lib/Reader", 120);
    } catch (kel::Exception& e) {
      e.pushBack("Worker cannot continue", "/opt/build/KELVORN/app/Worker", 57);
      throw;
    }
  } catch (const kel::Exception& e) {
    twoRecords = &e;
    writeFile(outDir + "/twoRecords.str", e.str());
    abortHolding(pool, waitingFile);
  }
}
