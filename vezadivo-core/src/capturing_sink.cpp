// In-memory event capture for tests.
#include "vezadivo_core/capturing_sink.hpp"

namespace vezadivo::core {

// Copies each event into an owned record with the names of its enclosing spans, innermost first,
// then appends it under the mutex and wakes the threads in wait_until.
void CapturingSink::on_event(const Event& event) {
  CapturedEvent captured{event.level,
                         std::string(event.target),
                         std::string(event.message),
                         std::vector<Field>(event.fields.begin(), event.fields.end()),
                         {}};
  for (const SpanData* span = event.span; span != nullptr; span = span->parent.get()) {
    captured.spans.push_back(span->name);
  }
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(captured));
  }
  changed_.notify_all();
}

std::vector<CapturedEvent> CapturingSink::events() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can read it while new events arrive.
  return events_;
}

bool CapturingSink::wait_until(const Predicate& predicate, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate runs with mutex_ held, so it must not call back into this sink.
  return changed_.wait_for(lock, timeout, [&] { return predicate(events_); });
}

}  // namespace vezadivo::core
