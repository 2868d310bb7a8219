// SPDX-License-Identifier: MIT
// What the README shows for a thread handed to its example's pool after the pool's join():
// prints the refusal as `std::cout << e` does. Exits with 1 when nothing was refused.
#include <iostream>

#include <kel/Exceptions.hpp>
#include <kel/thread/BoostThread.hpp>
#include <kel/thread/BoostThreadPool.hpp>

namespace {

class Idle : public kel::thread::BoostThread {
 protected:
  void run() override {}
};

}  // namespace

int main() {
  kel::thread::BoostThreadPool pool(2, "Workers");
  pool.join();
  try {
    pool.addPendingThread(new Idle);
  } catch (const kel::IllegalArgumentException& e) {
    std::cout << e;
    return 0;
  }
  return 1;
}
