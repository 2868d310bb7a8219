// SPDX-License-Identifier: MIT
// A Task that is dropped whole does not compile under -Werror=unused-result. The build compiles
// this file as it is, which keeps the Task; the tests compile it with KEL_DISCARD set, which
// drops one, and expect the compiler to refuse it for that reason.
#include "kel/thread/BoostThreadPool.hpp"

namespace {

// A Task from a function that is not marked itself: the type is.
kel::thread::Task<int> taskOf(kel::thread::BoostThreadPool& p_pool) {
  return p_pool.addPendingTask([] { return 1; });
}

}  // namespace

int keepOrDrop(kel::thread::BoostThreadPool& p_pool) {
#if KEL_DISCARD == 1
  p_pool.addPendingTask([] { return 1; });
#elif KEL_DISCARD == 2
  taskOf(p_pool);
#else
  auto [id, result] = p_pool.addPendingTask([] { return 1; });
  auto task = taskOf(p_pool);
  return result.get() + task.result.get() + static_cast<int>(id);
#endif
  return 0;
}
