// The engine's clock and timer type. Every timeout, interval and back-off reads time here, so tests
// can switch to a manual clock and run timer-heavy logic without sleeping.
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/wait_traits.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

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

namespace detail {

// One timer wait, known to the manual clock from its start until its handler runs (or is dropped).
// Costs nothing while the real clock is in use.
class ParkedWait {
 public:
  explicit ParkedWait(EngineClock::time_point expiry);
  ParkedWait(ParkedWait&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  ParkedWait& operator=(ParkedWait&&) = delete;
  ~ParkedWait() { end(); }

  void end() noexcept;

 private:
  std::uint64_t id_ = 0;
};

// The wait's own handler, behind which it stops counting: by the time the waiting code runs again,
// it is no longer parked.
template <class Handler>
class ParkedHandler {
 public:
  ParkedHandler(Handler handler, ParkedWait parked) : handler_(std::move(handler)), parked_(std::move(parked)) {}

  void operator()(boost::system::error_code ec) {
    parked_.end();
    std::move(handler_)(ec);
  }

  Handler handler_;

 private:
  ParkedWait parked_;
};

}  // namespace detail

// The engine's timer: asio's, over the engine clock.
class Timer : public boost::asio::basic_waitable_timer<EngineClock, EngineWaitTraits> {
 public:
  using boost::asio::basic_waitable_timer<EngineClock, EngineWaitTraits>::basic_waitable_timer;

  template <class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_wait(Token&& token = boost::asio::default_completion_token_t<executor_type>()) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          using Handler = std::decay_t<decltype(handler)>;
          detail::ParkedWait parked(expiry());
          basic_waitable_timer::async_wait(detail::ParkedHandler<Handler>(std::move(handler), std::move(parked)));
        },
        token);
  }
};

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

  // Timer waits begun since installation that are due after now(): code that only advance() can wake.
  // A wait leaves the count once advance() makes it due, or once its handler runs (cancelled).
  [[nodiscard]] std::size_t parked() const;

  // Blocks until exactly `count` waits are parked: the code under test has set its timers and an
  // advance() that follows wakes them. After an advance(), it is also how a test sees the woken code
  // settle on its next waits. False once `limit` of real time has passed (a failing test).
  [[nodiscard]] bool wait_parked(std::size_t count,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
};

}  // namespace vezadivo::core

namespace boost::asio {

// A parked wait's handler runs where, and is cancelled as, the wrapped one would be.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, vezadivo::core::detail::ParkedHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const vezadivo::core::detail::ParkedHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler_);
  }
  static auto get(const vezadivo::core::detail::ParkedHandler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler_, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
  }
};

}  // namespace boost::asio
