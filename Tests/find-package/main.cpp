// SPDX-License-Identifier: MIT
// Runs one thread object in a pool and catches a refusal of the pool, through the installed
// headers and libraries only. Exits with 0 when everything behaved, 1 otherwise.
//
// The refusal's record names its source as KELVORN/Libraries/..., whatever the directory the
// library was built from is called; kel/Version.hpp gives the version the test expects
// (KEL_EXPECTED_MAJOR, _MINOR, _PATCH, when defined).
#include <atomic>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <kel/Exceptions.hpp>
#include <kel/Version.hpp>
#include <kel/thread/BoostThread.hpp>
#include <kel/thread/BoostThreadPool.hpp>

#ifdef KEL_EXPECTED_MAJOR
static_assert(KEL_VERSION_MAJOR == KEL_EXPECTED_MAJOR && KEL_VERSION_MINOR == KEL_EXPECTED_MINOR &&
                  KEL_VERSION_PATCH == KEL_EXPECTED_PATCH,
              "kel/Version.hpp does not give the version of the kel package");
static_assert(KEL_VERSION ==
                  KEL_EXPECTED_MAJOR * 10000 + KEL_EXPECTED_MINOR * 100 + KEL_EXPECTED_PATCH,
              "KEL_VERSION does not combine the three parts");
#endif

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
      const std::string mapped = "KELVORN/Libraries/T/ThreadPool/Library/";
      if (e.getFile().compare(0, mapped.size(), mapped) != 0) {
        std::cout << "the record names " << e.getFile() << ", not a path under " << mapped
                  << std::endl;
        return 1;
      }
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
