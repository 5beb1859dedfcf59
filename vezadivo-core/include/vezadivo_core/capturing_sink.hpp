// A log sink that keeps every event in memory, for tests that assert what was logged.
#pragma once

#include "vezadivo_core/log.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vezadivo::core {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::vector<std::string> spans;  // innermost first, then its parents
};

class CapturingSink : public LogSink {
 public:
  using Predicate = std::function<bool(const std::vector<CapturedEvent>&)>;

  void on_event(const Event& event) override;

  // A copy of everything recorded so far, in arrival order.
  [[nodiscard]] std::vector<CapturedEvent> events() const;

  // Waits in real time until the predicate holds over the recorded events; false on time-out.
  [[nodiscard]] bool wait_until(const Predicate& predicate,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<CapturedEvent> events_;
};

}  // namespace vezadivo::core
