/*
 * Runs the condition on the caller's thread, sleeping 1, 2, 4, 8, 16 and then 20 ms between polls.
 */
#include "support/eventually.hpp"

#include <algorithm>
#include <thread>

namespace kelvoran::testing {

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::milliseconds(1);
  while (!condition()) {
    // One last look, since the condition may have come true after the poll above.
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 20ms);
  }
  return true;
}

}  // namespace kelvoran::testing
