// Real or manual monotonic time.
#include "vezadivo_core/clock.hpp"

#include "vezadivo_core/stoppable.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace vezadivo::core {
namespace {

// Supplies one monotonic time source that follows either steady_clock or a tick counter moved by
// hand. While g_manual is set, now() reads g_manual_ticks and timer waits are cut into short
// polls, so they notice when the counter moves. A ParkedWait begun in that mode keeps its expiry
// in a shared map until end() removes it. A test can therefore call wait_parked() until the
// expected timers are waiting, and only then advance() the time.
std::atomic<bool> g_manual{false};
std::atomic<EngineClock::rep> g_manual_ticks{0};

constexpr auto kManualPoll = std::chrono::milliseconds(1);

// The timer waits begun under the manual clock, by id, with their expiry.
struct ParkedWaits {
  std::mutex mutex;
  std::condition_variable changed;
  // Ids start at 1 because ParkedWait::end() takes 0 to mean that nothing is registered.
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, EngineClock::rep> expiry;  // under mutex

  std::size_t parked_locked() const {
    // A wait that is already due no longer counts, even if its end() has not run yet: at tick 100,
    // expiries 100 and 150 give one parked wait.
    const EngineClock::rep now = g_manual_ticks.load(std::memory_order_acquire);
    return static_cast<std::size_t>(
        std::count_if(expiry.begin(), expiry.end(), [now](const auto& wait) { return wait.second > now; }));
  }
};

ParkedWaits& parked_waits() {
  static ParkedWaits waits;
  return waits;
}

}  // namespace

EngineClock::time_point EngineClock::now() noexcept {
  if (g_manual.load(std::memory_order_acquire)) {
    return time_point(duration(g_manual_ticks.load(std::memory_order_acquire)));
  }
  return time_point(std::chrono::steady_clock::now().time_since_epoch());
}

EngineClock::duration EngineWaitTraits::to_wait_duration(const EngineClock::duration& d) {
  // A real timer cannot know when the manual ticks will move, so it sleeps at most 1 ms and then
  // compares again; a wait of 10 s becomes a series of such polls.
  if (g_manual.load(std::memory_order_acquire)) return std::min<EngineClock::duration>(d, kManualPoll);
  return d;
}

EngineClock::duration EngineWaitTraits::to_wait_duration(const EngineClock::time_point& t) {
  return to_wait_duration(t - EngineClock::now());
}

namespace detail {

ParkedWait::ParkedWait(EngineClock::time_point expiry) {
  if (!g_manual.load(std::memory_order_acquire)) return;
  auto& waits = parked_waits();
  {
    std::lock_guard lock(waits.mutex);
    id_ = waits.next_id++;
    waits.expiry.emplace(id_, expiry.time_since_epoch().count());
  }
  waits.changed.notify_all();
}

void ParkedWait::end() noexcept {
  if (id_ == 0) return;
  auto& waits = parked_waits();
  {
    std::lock_guard lock(waits.mutex);
    // Setting id_ to 0 makes a second end() do nothing.
    waits.expiry.erase(std::exchange(id_, 0));
  }
  waits.changed.notify_all();
}

}  // namespace detail

ManualClock::ManualClock() {
  // Start where real time is, so instants taken before installation stay in the past.
  g_manual_ticks.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
  {
    // Waits of an earlier manual clock are not this one's.
    auto& waits = parked_waits();
    std::lock_guard lock(waits.mutex);
    // next_id keeps counting, so a late end() of an old wait finds no entry and cannot remove a
    // new one.
    waits.expiry.clear();
  }
  // The flag goes up after the ticks are stored, so a thread that sees it in now() also sees a
  // valid start time.
  [[maybe_unused]] const bool was = g_manual.exchange(true, std::memory_order_acq_rel);
  assert(!was && "one manual clock at a time");
}

ManualClock::~ManualClock() { g_manual.store(false, std::memory_order_release); }

void ManualClock::advance(Duration d) {
  auto& waits = parked_waits();
  {
    std::lock_guard lock(waits.mutex);
    // Done under the mutex so that wait_parked() cannot miss the change between testing its
    // condition and going to sleep.
    g_manual_ticks.fetch_add(d.count(), std::memory_order_acq_rel);
  }
  waits.changed.notify_all();
}

std::size_t ManualClock::parked() const {
  auto& waits = parked_waits();
  std::lock_guard lock(waits.mutex);
  return waits.parked_locked();
}

bool ManualClock::wait_parked(std::size_t count, std::chrono::milliseconds limit) const {
  auto& waits = parked_waits();
  std::unique_lock lock(waits.mutex);
  // The count must match exactly; more parked waits than asked for keep this waiting until the
  // limit.
  return waits.changed.wait_for(lock, limit, [&] { return waits.parked_locked() == count; });
}

boost::asio::awaitable<void> sleep_for(Duration duration) {
  Timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(use_stoppable);
}

}  // namespace vezadivo::core
