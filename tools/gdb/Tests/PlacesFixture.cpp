// SPDX-License-Identifier: MIT
// kel_places_fixture: five pools, each where no frame holds it as a pool, a pointer to one
// or a reference to one, then an abort, so that a core image holds them for the readers to
// find by a search of memory:
//
//   "OwnedPool"     on the heap, owned by the std::unique_ptr local `owned` of holdAndAbort
//   "MemberPool"    the member `pool` of the local object `local` of holdAndAbort
//   "FunctionPool"  the function-local static of functionPool()
//   "GlobalPool"    the member `pool` of the global object `g_service`
//   "HeapPool"      the member `pool` of a heap object that the global pointer `g_holder` points to
//
// Each pool runs one thread object, which holds until the process ends. The abort comes from
// die(), a function of internal linkage outside any namespace, which both debuggers are to
// name alike.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "kel/thread/BoostThread.hpp"
#include "kel/thread/BoostThreadPool.hpp"

namespace {

std::atomic<int> bodiesBegun(0);

}  // namespace

// Holds until the process ends.
class PlacedThread : public kel::thread::BoostThread {
 public:
  PlacedThread() = default;
  ~PlacedThread() override = default;

 protected:
  void run() override {
    ++bodiesBegun;
    while (!getStopFlag()) {
      sleep(boost::posix_time::milliseconds(10));
    }
  }
};

// An object that holds a pool as a member, after a field of its own.
struct Service {
  explicit Service(const std::string& p_name) : pool(1, p_name) {}
  int generation = 7;
  kel::thread::BoostThreadPool pool;
};

Service g_service("GlobalPool");
Service* g_holder = nullptr;

// Internal linkage, outside any namespace; not inlined, so that it has a frame of its own.
[[noreturn]] static __attribute__((noinline)) void die() { std::abort(); }

namespace {

kel::thread::BoostThreadPool& functionPool() {
  static kel::thread::BoostThreadPool pool(1, "FunctionPool");
  return pool;
}

void runOne(kel::thread::BoostThreadPool& p_pool) { p_pool.addPendingThread(new PlacedThread()); }

// Unoptimised, so that its locals stay readable at the abort.
#if defined(__clang__)
#define KEL_FIXTURE_UNOPTIMIZED __attribute__((noinline, optnone))
#else
#define KEL_FIXTURE_UNOPTIMIZED __attribute__((noinline, optimize("O0")))
#endif
[[noreturn]] KEL_FIXTURE_UNOPTIMIZED void holdAndAbort() {
  std::unique_ptr<kel::thread::BoostThreadPool> owned(
      new kel::thread::BoostThreadPool(1, "OwnedPool"));
  Service local("MemberPool");
  for (kel::thread::BoostThreadPool* pool :
       {owned.get(), &local.pool, &functionPool(), &g_service.pool, &g_holder->pool}) {
    runOne(*pool);
  }
  while (bodiesBegun != 5) {
    kel::thread::BoostThread::sleep(boost::posix_time::milliseconds(5));
  }
  die();
}

}  // namespace

int main() {
  g_holder = new Service("HeapPool");
  holdAndAbort();
}
