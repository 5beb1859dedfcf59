// The engine's clock and timer type. Every timeout, interval and back-off reads time here, so tests
// can switch to a manual clock and run timer-heavy logic without sleeping.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/wait_traits.hpp>

#include <chrono>

namespace vezadivo::core {

// A steady clock that reads the real monotonic clock, or, in manual mode, a value the test moves.
struct EngineClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<EngineClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

// Timers poll a manual clock every millisecond of real time; with the real clock they wait as asked.
struct EngineWaitTraits {
  static EngineClock::duration to_wait_duration(const EngineClock::duration& d);
  static EngineClock::duration to_wait_duration(const EngineClock::time_point& t);
};

using Timer = boost::asio::basic_waitable_timer<EngineClock, EngineWaitTraits>;
using Instant = EngineClock::time_point;
using Duration = EngineClock::duration;

// Waits `duration` on the engine clock, on the calling coroutine's executor.
[[nodiscard]] boost::asio::awaitable<void> sleep_for(Duration duration);

// Manual time for tests. While installed, EngineClock::now() stands still until advanced.
// Installing it is process-wide; a test installs it before any timer exists and keeps it to the end.
class ManualClock {
 public:
  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void advance(Duration d);
  [[nodiscard]] Instant now() const { return EngineClock::now(); }
};

}  // namespace vezadivo::core
