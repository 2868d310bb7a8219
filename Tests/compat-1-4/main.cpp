// SPDX-License-Identifier: MIT
// A program written for kel 1.4 and built against its headers: jobs given as lambdas, with
// and without a ThreadView, a job that throws, thread objects, join by id, and setStopFlag on
// running and pending work. It prints what it saw, a line each, then the kel libraries it runs
// with; the test that runs it checks both.
#include <link.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <kel/Exceptions.hpp>
#include <kel/thread/BoostThreadPool.hpp>

namespace {

// Counts its run.
class Counter : public kel::thread::BoostThread {
 public:
  explicit Counter(std::atomic<int>& p_runs) : m_runs(p_runs) {}

 protected:
  void run() override { ++m_runs; }

 private:
  std::atomic<int>& m_runs;
};

// Runs until its stop flag is set; notes that it began, and that it saw the flag.
class Stoppable : public kel::thread::BoostThread {
 public:
  Stoppable(std::atomic<bool>& p_began, std::atomic<bool>& p_stopped)
      : m_began(p_began), m_stopped(p_stopped) {}

 protected:
  void run() override {
    m_began = true;
    while (!getStopFlag()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_stopped = true;
  }

 private:
  std::atomic<bool>& m_began;
  std::atomic<bool>& m_stopped;
};

void waitFor(const std::atomic<bool>& p_flag) {
  while (!p_flag) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main() {
  std::set_terminate(&kel::Exception::unexpectedHandler);
  kel::thread::BoostThreadPool pool(2, "Compat");

  auto [sumId, sum] = pool.addPendingTask([] { return 6 * 7; });
  auto viewed = pool.addPendingTask(
      [](const kel::thread::ThreadView& p_view) { return p_view.getThreadId(); });
  auto thrown = pool.addPendingTask(
      []() -> int { throw kel::IOException("thrown by a job", __FILE__, __LINE__); });
  std::cout << "sum " << sum.get() << std::endl;
  std::cout << "view id is the job's: " << (viewed.result.get() == viewed.id ? "yes" : "no")
            << std::endl;
  try {
    thrown.result.get();
    std::cout << "the throwing job returned" << std::endl;
  } catch (const kel::Exception& e) {
    std::cout << "job threw " << e.what() << ": " << e.getMsg() << std::endl;
  }
  pool.join(sumId);

  std::atomic<int> runs{0};
  std::vector<uint64_t> ids;
  for (int index = 0; index < 3; ++index) {
    ids.push_back(pool.addPendingThread(new Counter(runs)));
  }
  for (const uint64_t id : ids) {
    pool.join(id);
  }
  std::cout << "thread objects ran " << runs << std::endl;

  // A running thread object and a running job, stopped by id; a job behind them, cancelled.
  std::atomic<bool> began{false};
  std::atomic<bool> stopped{false};
  const uint64_t stoppableId = pool.addPendingThread(new Stoppable(began, stopped));
  std::atomic<bool> jobBegan{false};
  auto stoppableJob = pool.addPendingTask([&jobBegan](kel::thread::ThreadView p_view) {
    jobBegan = true;
    while (!p_view.getStopFlag()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::string("stopped through its view");
  });
  auto cancelled = pool.addPendingTask([] { return 1; });
  waitFor(began);
  waitFor(jobBegan);
  std::cout << "pending " << pool.getPendingThreads() << ", running " << pool.getRunningThreads()
            << std::endl;
  pool.setStopFlag(cancelled.id);
  try {
    cancelled.result.get();
    std::cout << "the cancelled job ran" << std::endl;
  } catch (const std::future_error& e) {
    std::cout << "cancelled job: "
              << (e.code() == std::future_errc::broken_promise ? "broken promise" : "other")
              << std::endl;
  }
  pool.setStopFlag(stoppableId);
  pool.join(stoppableId);
  std::cout << "thread object stopped: " << (stopped ? "yes" : "no") << std::endl;
  pool.setStopFlag(stoppableJob.id);
  std::cout << "job " << stoppableJob.result.get() << std::endl;

  pool.join();
  std::cout << "finished " << pool.getFinishedThreadsTotal() << ", pending "
            << pool.getPendingThreads() << ", running " << pool.getRunningThreads() << std::endl;

  // The kel libraries this process runs with.
  dl_iterate_phdr(
      [](dl_phdr_info* p_info, size_t, void*) {
        if (p_info->dlpi_name != nullptr && std::strstr(p_info->dlpi_name, "libkel_") != nullptr) {
          std::cout << "loaded " << p_info->dlpi_name << std::endl;
        }
        return 0;
      },
      nullptr);
  return 0;
}
