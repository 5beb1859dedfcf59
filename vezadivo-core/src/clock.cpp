// Real or manual monotonic time.
#include "vezadivo_core/clock.hpp"

#include "vezadivo_core/stoppable.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cassert>

namespace vezadivo::core {
namespace {

std::atomic<bool> g_manual{false};
std::atomic<EngineClock::rep> g_manual_ticks{0};

constexpr auto kManualPoll = std::chrono::milliseconds(1);

}  // namespace

EngineClock::time_point EngineClock::now() noexcept {
  if (g_manual.load(std::memory_order_acquire)) {
    return time_point(duration(g_manual_ticks.load(std::memory_order_acquire)));
  }
  return time_point(std::chrono::steady_clock::now().time_since_epoch());
}

EngineClock::duration EngineWaitTraits::to_wait_duration(const EngineClock::duration& d) {
  if (g_manual.load(std::memory_order_acquire)) return std::min<EngineClock::duration>(d, kManualPoll);
  return d;
}

EngineClock::duration EngineWaitTraits::to_wait_duration(const EngineClock::time_point& t) {
  return to_wait_duration(t - EngineClock::now());
}

ManualClock::ManualClock() {
  // Start where real time is, so instants taken before installation stay in the past.
  g_manual_ticks.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
  [[maybe_unused]] const bool was = g_manual.exchange(true, std::memory_order_acq_rel);
  assert(!was && "one manual clock at a time");
}

ManualClock::~ManualClock() { g_manual.store(false, std::memory_order_release); }

void ManualClock::advance(Duration d) { g_manual_ticks.fetch_add(d.count(), std::memory_order_acq_rel); }

boost::asio::awaitable<void> sleep_for(Duration duration) {
  Timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(use_stoppable);
}

}  // namespace vezadivo::core
