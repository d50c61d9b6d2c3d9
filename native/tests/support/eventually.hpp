// Waiting for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>

namespace kelvoran::testing {

// How long a test waits for something that is expected to happen soon.
inline constexpr std::chrono::seconds kPatience{10};

// Polls `condition` until it holds (true) or `patience` has passed (false).
// The polls come often at first and every 20 ms after a while.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience = kPatience);

}  // namespace kelvoran::testing
