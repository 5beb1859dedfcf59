// Token bucket: refusal of a zero refill, lazy refills in whole periods up to the capacity, and
// waiters that sleep on the engine clock until the next refill.
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/sync/token_bucket.hpp"

#include "sync_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace vezadivo::core {
namespace {

using namespace sync_testing;
using namespace std::chrono_literals;

std::shared_ptr<TokenBucket> bucket(std::uint64_t capacity, std::uint64_t initial, std::uint64_t refill,
                                    Duration period = 100ms) {
  auto made = TokenBucket::create(capacity, initial, refill, period);
  EXPECT_TRUE(made) << made.error().chain_text();
  return *made;
}

TEST(SyncTokenBucket, a_zero_refill_is_refused) {
  auto made = TokenBucket::create(10, 1, 0, 100ms);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().chain_text(), "refill amount cannot be zero");
}

TEST(SyncTokenBucket, refills_in_whole_periods_up_to_the_capacity) {
  struct Case {
    const char* name;
    std::vector<Duration> steps;  // clock moves, each followed by a look
    std::uint64_t expected;
  };
  // capacity 10, 2 at start, 3 every 100 ms
  const Case cases[] = {
      {"nothing before the first period", {99ms}, 2},
      {"one period", {100ms}, 5},
      {"a part period does not count", {250ms}, 8},
      {"parts add up across looks", {150ms, 50ms}, 8},
      {"capped at the capacity", {10s}, 10},
      {"a huge gap does not overflow", {std::chrono::hours(24 * 365 * 100)}, 10},
  };
  ManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = bucket(10, 2, 3);
    for (const Duration step : c.steps) {
      clock.advance(step);
      (void)b->available();
    }
    EXPECT_EQ(b->available(), c.expected);
  }
  EXPECT_EQ(bucket(4, 9, 1)->available(), 4u) << "the start fill is capped too";
}

TEST(SyncTokenBucket, try_acquire_takes_only_what_is_there) {
  ManualClock clock;
  auto b = bucket(5, 1, 1);
  EXPECT_TRUE(b->try_acquire());
  EXPECT_FALSE(b->try_acquire());
  clock.advance(100ms);
  EXPECT_TRUE(b->try_acquire());
  EXPECT_EQ(b->available(), 0u);
}

TEST(SyncTokenBucket, acquire_sleeps_on_the_engine_clock_until_the_next_refill) {
  ManualClock clock;
  asio::io_context io;
  auto b = bucket(10, 1, 2);
  auto first = start(io, b->acquire());
  settle(io);
  EXPECT_TRUE(first->done) << "a token was there";

  std::vector<std::shared_ptr<Outcome<void>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(start(io, b->acquire()));
  // Each sleeps on one timer, not in a loop of its own.
  ASSERT_TRUE(run_until(io, [&] { return clock.parked() == 3; }));
  clock.advance(99ms);
  settle(io);
  EXPECT_EQ(clock.parked(), 3u);
  for (const auto& w : waiting) EXPECT_FALSE(w->done);

  // One refill of two lets two through; the third goes back to sleep for the next one.
  clock.advance(1ms);
  auto done = [&] {
    std::size_t n = 0;
    for (const auto& w : waiting) n += w->done;
    return n;
  };
  ASSERT_TRUE(run_until(io, [&] { return done() == 2 && clock.parked() == 1; }));
  clock.advance(100ms);
  ASSERT_TRUE(run_until(io, [&] { return done() == 3; }));
  for (const auto& w : waiting) EXPECT_FALSE(w->error);
  EXPECT_EQ(b->available(), 1u);
}

}  // namespace
}  // namespace vezadivo::core
