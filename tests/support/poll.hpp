// Waiting in a test for state that another thread changes: the condition is checked until it holds or
// the deadline passes, so a loaded machine only makes the wait longer, never the test wrong.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vezadivo::test_support {

// True once the condition holds; false when the patience runs out first.
inline bool poll_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds patience = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vezadivo::test_support
