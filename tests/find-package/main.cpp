// Runs one thread object in a pool and catches a refusal of the pool, through the installed
// headers and libraries only. Exits with 0 when everything behaved, 1 otherwise.
#include <atomic>
#include <cstdint>
#include <exception>
#include <iostream>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <kel/Exceptions.hpp>
#include <kel/thread/BoostThread.hpp>
#include <kel/thread/BoostThreadPool.hpp>

namespace {

std::atomic<int> g_runs{0};

class Counter : public kel::thread::BoostThread {
 protected:
  void run() override {
    blockedSleep(boost::posix_time::milliseconds(20), boost::posix_time::milliseconds(5));
    ++g_runs;
  }
};

}  // namespace

int main() {
  std::set_terminate(&kel::Exception::unexpectedHandler);
  try {
    kel::thread::BoostThreadPool pool(2, "Consumer");
    const uint64_t id = pool.addPendingThread(new Counter);
    pool.join(id);
    pool.join();
    try {
      pool.addPendingThread(new Counter);
      std::cout << "a pool that was joined accepted a thread" << std::endl;
      return 1;
    } catch (const kel::IllegalArgumentException& e) {
      std::cout << "refused as expected:\n" << e;
    }
  } catch (const kel::Exception& e) {
    std::cout << e;
    return 1;
  }
  if (g_runs != 1) {
    std::cout << "the thread ran " << g_runs << " times" << std::endl;
    return 1;
  }
  std::cout << "kel-consumer: ok" << std::endl;
  return 0;
}
