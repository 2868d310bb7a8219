// SPDX-License-Identifier: MIT
// Loads the plugin (linked, not dlopen'ed) and checks that its pool ran every thread once.
#include <iostream>

extern "C" int kelPluginRun(int p_threads);

int main() {
  const int runs = kelPluginRun(5);
  if (runs != 5) {
    std::cout << "the plugin's pool ran " << runs << " of 5 threads" << std::endl;
    return 1;
  }
  std::cout << "kel-plugin-host: ok" << std::endl;
  return 0;
}
