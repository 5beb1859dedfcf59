// Rate limits: limiter parameters, admission over manual time, waits on a timer thread, replacing a
// slot under a wait, cancellation, and many waiters on several threads.
#include "vezadivo/limits.hpp"

#include "vezadivo_core/clock.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace vezadivo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::Duration;
using core::EngineClock;
using core::Instant;
using core::ManualClock;

// The runtime's rate-limit timer thread: an io_context of its own, run by one thread.
class TimerThread {
 public:
  TimerThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~TimerThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

struct WaitOutcome {
  bool done = false;
  std::optional<Result<void>> result;
  std::exception_ptr error;

  [[nodiscard]] bool succeeded() const { return done && !error && result && result->has_value(); }
  [[nodiscard]] bool aborted() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
};

std::shared_ptr<WaitOutcome> start_wait(asio::io_context& io, asio::awaitable<Result<void>> wait,
                                        asio::cancellation_signal* signal = nullptr) {
  auto outcome = std::make_shared<WaitOutcome>();
  auto on_end = [outcome](std::exception_ptr error, Result<void> result) {
    outcome->done = true;
    outcome->error = error;
    if (!error) outcome->result.emplace(std::move(result));
  };
  if (signal) {
    asio::co_spawn(io, std::move(wait), asio::bind_cancellation_slot(signal->slot(), std::move(on_end)));
  } else {
    asio::co_spawn(io, std::move(wait), std::move(on_end));
  }
  return outcome;
}

// Runs the waits' handlers until this one has ended or the real-time patience runs out (manual-clock
// timers poll every millisecond of real time, so a sleeping wait needs a little real time to wake).
bool finishes(asio::io_context& io, const WaitOutcome& wait, std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (!wait.done) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    io.restart();
    io.run_one_for(5ms);
  }
  return true;
}

// Runs the waits' handlers until `waits` of them are asleep on the clock.
bool parks(asio::io_context& io, const ManualClock& clock, std::size_t waits) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (clock.parked() != waits) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    io.restart();
    io.run_one_for(5ms);
  }
  return true;
}

void advance_to(ManualClock& clock, Instant at) {
  if (at > clock.now()) clock.advance(at - clock.now());
}

std::uint64_t ns_since(Instant start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(EngineClock::now() - start);
  return static_cast<std::uint64_t>(elapsed.count());
}

TEST(RateLimits, interval_tolerance_and_burst_follow_the_rate_and_zero_means_no_limiter) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t interval_ns;
    std::uint64_t tolerance_ns;
  };
  const Case cases[] = {
      {1, 1'000'000'000, 0},
      {3, 333'333'333, 666'666'666},
      {16384, 61'035, 61'035ull * 16'383},
      {1'000'000'000, 1, 999'999'999},
      {1'000'000'001, 1, 1'000'000'000},  // below 1 ns per byte: held at 1 ns
      {4'294'967'295u, 1, 4'294'967'294ull},
  };
  EXPECT_EQ(make_rate_limiter(0), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const RateLimit limiter = make_rate_limiter(c.rate);
    ASSERT_NE(limiter, nullptr);
    EXPECT_EQ(limiter->emission_interval_ns(), c.interval_ns);
    EXPECT_EQ(limiter->tolerance_ns(), c.tolerance_ns);
    EXPECT_EQ(limiter->burst(), c.rate);
  }
}

TEST(RateLimits, a_fresh_limiter_admits_its_burst_at_once_then_about_its_rate_per_second) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t chunk;
    Duration next_due;  // from the start: when the first chunk after the burst may go
  };
  const Case cases[] = {
      {1, 1, 1s},
      {1000, 7, 1ms},  // 994 bytes of burst taken, the 6 left over count toward the next chunk
      {16384, 16384, 16384 * 61'035ns},
      {16384, 1000, 616 * 61'035ns},
      {4'294'967'295u, 1u << 20, 1ns},
  };
  ManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    SCOPED_TRACE(c.chunk);
    const Instant start = clock.now();
    const RateLimit limiter = make_rate_limiter(c.rate);
    std::uint64_t admitted = 0;
    auto admit_all_due = [&] {
      while (std::holds_alternative<RateLimiter::Admitted>(limiter->try_admit(c.chunk))) admitted += c.chunk;
    };
    admit_all_due();
    EXPECT_EQ(admitted, std::uint64_t{c.rate} / c.chunk * c.chunk);

    const auto next = limiter->try_admit(c.chunk);
    ASSERT_TRUE(std::holds_alternative<RateLimiter::NotUntil>(next));
    const Instant due = std::get<RateLimiter::NotUntil>(next).instant;
    EXPECT_EQ(due, start + c.next_due);
    advance_to(clock, due - 1ns);
    EXPECT_TRUE(std::holds_alternative<RateLimiter::NotUntil>(limiter->try_admit(c.chunk)));
    advance_to(clock, due);
    ASSERT_TRUE(std::holds_alternative<RateLimiter::Admitted>(limiter->try_admit(c.chunk)));
    admitted += c.chunk;

    // Never more than burst + elapsed / T, and not much less over a few seconds.
    while (clock.now() - start < 3s) {
      clock.advance(10ms);
      admit_all_due();
      ASSERT_LE(admitted, c.rate + ns_since(start) / limiter->emission_interval_ns());
    }
    // Above 1e9 B/s the 1 ns interval, not the rate, sets the pace after the burst.
    EXPECT_GE(admitted, c.rate + ns_since(start) / limiter->emission_interval_ns() * 99 / 100 - c.chunk);
  }
}

TEST(RateLimits, a_request_above_the_burst_is_never_admissible_and_reports_the_rate) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t bytes;
    std::optional<std::uint32_t> insufficient;  // the capacity reported, or admitted at once
  };
  const Case cases[] = {
      {16383, 16384, 16383},
      {16383, 16383, std::nullopt},
      {16384, 16384, std::nullopt},
      {1, 2, 1},
      {4'294'967'295u, 4'294'967'295u, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto verdict = make_rate_limiter(c.rate)->try_admit(c.bytes);
    if (c.insufficient) {
      ASSERT_TRUE(std::holds_alternative<InsufficientCapacity>(verdict));
      EXPECT_EQ(std::get<InsufficientCapacity>(verdict).capacity, *c.insufficient);
    } else {
      EXPECT_TRUE(std::holds_alternative<RateLimiter::Admitted>(verdict));
    }
  }
}

TEST(RateLimits, two_waits_in_a_row_sleep_until_exactly_when_each_part_is_due) {
  constexpr Duration kT16384 = 61'035ns;
  constexpr Duration kT16383 = 61'038ns;
  struct Case {
    std::uint32_t rate;
    std::uint32_t bytes;
    // Clock positions from the limiter's start, visited in turn: a wait has not ended at any of
    // them but the last and has ended at the last (no positions: it ends without the clock moving).
    std::vector<Duration> first;
    std::vector<Duration> second;
  };
  const Case cases[] = {
      {0, 4'294'967'295u, {}, {}},
      {1, 1, {}, {1s - 1ns, 1s}},
      {16384, 16384, {}, {16384 * kT16384 - 1ns, 16384 * kT16384}},
      // Above the burst: 16383 bytes, then 1 more byte once it is due.
      {16383, 16384, {kT16383 - 1ns, kT16383}, {16384 * kT16383 - 1ns, 16384 * kT16383, 16385 * kT16383}},
      {4'294'967'295u, 16384, {}, {}},
  };
  ManualClock clock;
  asio::io_context io;
  TimerThread timers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const Instant start = clock.now();
    const RateLimitSlot slot(make_rate_limiter(c.rate));
    for (const auto* steps : {&c.first, &c.second}) {
      auto wait = start_wait(io, rate_limit_wait(slot, c.bytes, timers.executor()));
      for (std::size_t i = 0; i <= steps->size(); ++i) {
        if (i > 0) advance_to(clock, start + (*steps)[i - 1]);
        if (i == steps->size()) {
          ASSERT_TRUE(finishes(io, *wait, 20s)) << "at clock position " << i;
        } else {
          // Asleep again before the clock moves on: a wait still catching up would count from later.
          ASSERT_TRUE(parks(io, clock, 1)) << "at clock position " << i;
          ASSERT_FALSE(wait->done) << "at clock position " << i;
        }
      }
      EXPECT_TRUE(wait->succeeded());
    }
  }
}

TEST(RateLimits, a_replaced_limit_leaves_waits_in_progress_alone_and_applies_to_the_next) {
  ManualClock clock;
  asio::io_context io;
  TimerThread timers;
  const auto limits = make_transfer_limits(1, 0);
  const Instant start = clock.now();

  auto unlimited = start_wait(io, wait_upload_limit(*limits, 4'294'967'295u, timers.executor()));
  ASSERT_TRUE(finishes(io, *unlimited, 20s));
  EXPECT_TRUE(unlimited->succeeded());
  auto first = start_wait(io, wait_download_limit(*limits, 1, timers.executor()));
  ASSERT_TRUE(finishes(io, *first, 20s));
  const std::weak_ptr<RateLimiter> old = limits->download.load();
  auto pending = start_wait(io, wait_download_limit(*limits, 1, timers.executor()));
  ASSERT_TRUE(parks(io, clock, 1)) << "the wait did not start";

  set_download_limit(*limits, 1000);
  advance_to(clock, start + 500ms);
  EXPECT_FALSE(finishes(io, *pending, 50ms));
  auto next = start_wait(io, wait_download_limit(*limits, 1000, timers.executor()));
  ASSERT_TRUE(finishes(io, *next, 20s));
  EXPECT_TRUE(next->succeeded());
  EXPECT_FALSE(old.expired());

  advance_to(clock, start + 1s);
  ASSERT_TRUE(finishes(io, *pending, 20s));
  EXPECT_TRUE(pending->succeeded());
  EXPECT_TRUE(old.expired());  // its last holder was the wait

  set_download_limit(*limits, 0);
  auto after_clear = start_wait(io, wait_download_limit(*limits, 4'294'967'295u, timers.executor()));
  ASSERT_TRUE(finishes(io, *after_clear, 20s));
  EXPECT_TRUE(after_clear->succeeded());
}

TEST(RateLimits, cancelling_a_sleeping_wait_ends_it_at_once) {
  ManualClock clock;
  asio::io_context io;
  TimerThread timers;
  const RateLimitSlot slot(make_rate_limiter(1));
  auto burst = start_wait(io, rate_limit_wait(slot, 1, timers.executor()));
  ASSERT_TRUE(finishes(io, *burst, 20s));

  asio::cancellation_signal signal;
  auto wait = start_wait(io, rate_limit_wait(slot, 1, timers.executor()), &signal);
  ASSERT_TRUE(parks(io, clock, 1));  // started, and asleep for a second of clock time
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(finishes(io, *wait, 20s));
  EXPECT_TRUE(wait->aborted());
}

// What the waiters of the threaded test share.
struct Shared {
  const TransferLimits* limits = nullptr;
  asio::any_io_executor timers;
  std::uint64_t target = 0;
  std::atomic<std::uint64_t> admitted{0};
  std::atomic<int> failures{0};
};

// Waits on the download limit, counting what it admitted, then on the upload limit, whose
// limiter another thread keeps replacing; until the target has been admitted.
asio::awaitable<void> keep_waiting(Shared* shared, std::uint32_t chunk) {
  while (shared->admitted.load() < shared->target) {
    const Result<void> down = co_await wait_download_limit(*shared->limits, chunk, shared->timers);
    if (!down) ++shared->failures;
    shared->admitted += chunk;
    const Result<void> up = co_await wait_upload_limit(*shared->limits, 16384, shared->timers);
    if (!up) ++shared->failures;
  }
}

// Both parts stop after an amount, not after a time, so a slow machine only makes them take longer;
// the upper bound holds at every moment.
TEST(RateLimits, waiters_on_several_threads_never_get_more_than_burst_plus_rate_times_elapsed) {
  constexpr std::uint32_t kRate = 200'000;  // T = 5 us exactly, so the bound needs no rounding
  asio::io_context io;
  TimerThread timers;
  const Instant before = EngineClock::now();
  const auto limits = make_transfer_limits(kRate, 0);
  Shared shared;
  shared.limits = limits.get();
  shared.timers = timers.executor();
  shared.target = kRate + kRate / 10;  // the burst, then 100 ms at the rate
  for (int i = 0; i < 8; ++i) asio::co_spawn(asio::make_strand(io), keep_waiting(&shared, 1000), asio::detached);
  std::atomic<bool> waiters_done{false};
  std::jthread replacer([&] {
    for (std::uint32_t i = 0; !waiters_done.load(); ++i) {
      set_upload_limit(*limits, i % 2 == 0 ? 4'294'967'295u : 0);
      std::this_thread::sleep_for(20us);
    }
  });
  std::vector<std::jthread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run_for(20s); });
  workers.clear();
  waiters_done = true;
  replacer.join();

  EXPECT_TRUE(io.stopped()) << "waiters still running";
  EXPECT_EQ(shared.failures.load(), 0);
  EXPECT_LE(shared.admitted.load(), kRate + ns_since(before) * kRate / 1'000'000'000);

  // Bare admissions racing in a tight loop, where a lost update would let too much through.
  constexpr std::uint32_t kFastRate = 1'000'000;  // T = 1 us
  constexpr std::uint64_t kFastTarget = kFastRate + kFastRate / 20;
  const Instant begin = EngineClock::now();
  const RateLimit limiter = make_rate_limiter(kFastRate);
  std::atomic<std::uint64_t> taken{0};
  std::vector<std::jthread> racers;
  for (int i = 0; i < 4; ++i) {
    racers.emplace_back([&] {
      while (taken.load() < kFastTarget) {
        if (std::holds_alternative<RateLimiter::Admitted>(limiter->try_admit(100))) taken += 100;
      }
    });
  }
  racers.clear();
  EXPECT_LE(taken.load(), kFastRate + ns_since(begin) / 1000);
}

}  // namespace
}  // namespace vezadivo
