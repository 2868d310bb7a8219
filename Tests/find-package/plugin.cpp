// SPDX-License-Identifier: MIT
// A shared library that runs a kel pool inside itself. Linking the kel archives into it needs
// them to be position-independent code.
#include <atomic>
#include <cstdint>

#include <kel/thread/BoostThread.hpp>
#include <kel/thread/BoostThreadPool.hpp>

namespace {

std::atomic<int> g_runs{0};

class PluginThread : public kel::thread::BoostThread {
 protected:
  void run() override { ++g_runs; }
};

}  // namespace

// How many of p_threads thread objects ran in a pool of two; -1 when the pool threw.
extern "C" int kelPluginRun(int p_threads) {
  try {
    kel::thread::BoostThreadPool pool(2, "Plugin");
    for (int thread = 0; thread < p_threads; ++thread) {
      pool.addPendingThread(new PluginThread);
    }
    pool.join();
  } catch (const kel::Exception&) {
    return -1;
  }
  return g_runs;
}
