// SPDX-License-Identifier: MIT
// A program on kel::exceptions alone, or with KEL_WITH_THREADPOOL on kel::threadpool too: it
// throws and catches a chain of two records and, with the pool, runs one thread object and one
// callable job in it (the installed headers of both, std::chrono pauses included).
// Exits with 0 when everything behaved, 1 otherwise.
#include <chrono>
#include <iostream>

#include <kel/Exceptions.hpp>
#include <kel/Version.hpp>

#ifdef KEL_WITH_THREADPOOL
#include <kel/thread/BoostThread.hpp>
#include <kel/thread/BoostThreadPool.hpp>

namespace {

class Once : public kel::thread::BoostThread {
 public:
  explicit Once(int& p_runs) : m_runs(p_runs) {}

 protected:
  void run() override { ++m_runs; }

 private:
  int& m_runs;
};

}  // namespace
#endif

int main() {
  try {
    try {
      throw kel::IOException("Cannot read input", "/src/KELVORN/lib/Reader.cpp", 12);
    } catch (kel::Exception& e) {
      e.pushBack("Worker cannot continue", "/src/KELVORN/app/Worker.cpp", 34);
      throw;
    }
  } catch (const kel::IOException& e) {
    if (e.getList().size() != 2 || e.getFile() != "/src/KELVORN/app/Worker.cpp") {
      std::cout << "unexpected chain:\n" << e;
      return 1;
    }
  }
#ifdef KEL_WITH_THREADPOOL
  int runs = 0;
  int answer = 0;
  try {
    kel::thread::BoostThreadPool pool(1, "Components");
    pool.addPendingThread(new Once(runs));
    auto [id, result] = pool.addPendingTask([](const kel::thread::ThreadView& p_view) {
      kel::thread::BoostThread::sleep(std::chrono::microseconds(1));
      return p_view.getThreadId() > 0 ? 42 : 0;
    });
    // The future tells the job's fate, a failed start included: no need of poolFailure here.
    answer = result.get();
    pool.join(id);
    pool.join();
  } catch (const kel::Exception& e) {
    std::cout << e;
    return 1;
  }
  if (runs != 1 || answer != 42) {
    std::cout << "the thread ran " << runs << " times, the job gave " << answer << std::endl;
    return 1;
  }
#endif
  std::cout << "kel " << KEL_VERSION_MAJOR << "." << KEL_VERSION_MINOR << "." << KEL_VERSION_PATCH
            << ": ok" << std::endl;
  return 0;
}
