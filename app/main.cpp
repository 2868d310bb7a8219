// SPDX-License-Identifier: MIT
// kel-demo: ten counting workers in a pool of ten. The first worker to finish its count ends
// the process with abort(), about one second in, so that the system writes a core image of
// a process with a live pool.
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <iostream>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "kel/thread/BoostThread.hpp"
#include "kel/thread/BoostThreadPool.hpp"

// Pauses m_iterationCount + 1 times for 500 ms, then aborts the process. It never reads its
// stop flag.
class TolvikThread : public kel::thread::BoostThread {
 public:
  explicit TolvikThread(size_t p_iterationCount) : m_iterationCount(p_iterationCount) {}
  ~TolvikThread() override = default;

 protected:
  void run() override { doCount(); }

 private:
  void doCount() const noexcept {
    for (size_t count = 0; count <= m_iterationCount; ++count) {
      kel::thread::BoostThread::sleep(boost::posix_time::milliseconds(500));
    }
    std::abort();
  }

  const size_t m_iterationCount;
};

int main() {
  try {
    const size_t threadSize = 10;
    kel::thread::BoostThreadPool workerPool(threadSize, "MainWorkerPool");
    size_t counterSize = threadSize;
    for (size_t counter = 0; counter < threadSize; ++counter, --counterSize) {
      workerPool.addPendingThread(new TolvikThread(counterSize));
    }
    workerPool.join();
  } catch (const std::exception& e) {
    std::cout << "Mainthread: " << e.what() << std::endl;
    return 1;
  } catch (...) {
    std::cout << "Unknown exception occurred in main thread!" << std::endl;
    return 1;
  }
  return 0;
}
