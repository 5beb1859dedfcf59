// FIFO semaphore: order, permits as values, closing, timed and cancelled acquires, threads.
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/sync/semaphore.hpp"

#include "sync_test_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace vezadivo::core {
namespace {

using namespace sync_testing;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using Acquired = std::expected<Permit, AcquireError>;

// Acquires and notes who got through, in order.
asio::awaitable<Acquired> take(Semaphore sem, std::size_t n, std::string name, std::vector<std::string>& log) {
  auto permit = co_await sem.async_acquire(n);
  // Only a granted acquire is logged. The permit itself is returned and then lives in the Outcome,
  // so it stays held as long as the test keeps that.
  if (permit) log.push_back(name);
  co_return permit;
}

TEST(SyncSemaphore, grants_in_arrival_order_and_no_newcomer_overtakes_a_waiter) {
  asio::io_context io;
  Semaphore sem(0);
  std::vector<std::string> log;
  auto a = start(io, take(sem, 2, "a", log));
  auto b = start(io, take(sem, 1, "b", log));
  auto c = start(io, take(sem, 1, "c", log));
  settle(io);

  // One permit is less than the two that "a" asks for, so it stays free while the queue stands
  // still.
  sem.add_permits(1);
  settle(io);
  // One permit is free, but "a" at the head wants two, so "b" and newcomers wait behind it.
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(sem.try_acquire(), std::unexpected(AcquireError::NoPermits));
  // The second permit completes the request of "a", which takes both and leaves nothing for "b".
  sem.add_permits(1);
  settle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"a"}));
  EXPECT_EQ((*a->value)->count(), 2u);
  sem.add_permits(2);
  settle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  // The outcomes a, b and c are still alive and hold all four permits added.
  EXPECT_EQ(sem.available_permits(), 0u);
}

TEST(SyncSemaphore, permits_go_back_when_dropped_and_forgotten_ones_are_spent) {
  asio::io_context io;
  Semaphore sem(3);
  auto two = sem.try_acquire(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(sem.available_permits(), 1u);
  // Of the three permits two are forgotten, so the semaphore goes on with a single one.
  two->forget();
  EXPECT_EQ(sem.available_permits(), 1u);

  auto one = sem.try_acquire();
  ASSERT_TRUE(one);
  std::vector<std::string> log;
  auto waiting = start(io, take(sem, 1, "waiting", log));
  settle(io);
  EXPECT_FALSE(waiting->done);
  Permit moved = std::move(*one);
  one = Permit();  // the moved-from permit gives back nothing
  EXPECT_EQ(sem.available_permits(), 0u);
  // Assigning an empty permit destroys the old hold. The count stays at 0 afterwards because the
  // permit goes straight to the waiter.
  moved = Permit();  // dropping the holder hands the permit to the waiter
  settle(io);
  EXPECT_TRUE(waiting->done);
  EXPECT_EQ(sem.available_permits(), 0u);
  // Dropping the last reference to the outcome destroys the permit stored in it, which returns it
  // to the semaphore.
  waiting.reset();
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(SyncSemaphore, close_fails_waiting_and_later_acquires_and_held_permits_stay_valid) {
  asio::io_context io;
  Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  auto waiting = start(io, sem.async_acquire());
  settle(io);
  sem.close();
  settle(io);
  EXPECT_TRUE(sem.is_closed());
  EXPECT_EQ(value_of(waiting), std::unexpected(AcquireError::Closed));
  // The only permit is still held, yet the answer is Closed and not NoPermits: closing takes
  // precedence.
  EXPECT_EQ(sem.try_acquire(), std::unexpected(AcquireError::Closed));
  auto later = start(io, sem.async_acquire());
  settle(io);
  EXPECT_EQ(value_of(later), std::unexpected(AcquireError::Closed));
  // A permit returned after the close is still counted, though nobody can acquire it any more.
  held = Permit();
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(SyncSemaphore, a_timed_acquire_gives_up_at_the_deadline_on_the_engine_clock_and_blocks_no_one) {
  ManualClock clock;
  asio::io_context io;
  Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  auto timed = start(io, sem.async_acquire_for(5s));
  std::vector<std::string> log;
  auto behind = start(io, take(sem, 1, "behind", log));

  // The timed acquire waits on its deadline, and 'behind' has queued after it.
  ASSERT_TRUE(run_until(io, [&] { return clock.parked() == 1 && sem.waiting() == 2; }));
  // The deadline is 5 s, so 4 s must wake nothing and the further 1 s below reaches it exactly.
  clock.advance(4s);
  EXPECT_EQ(clock.parked(), 1u) << "not due before 5 s";
  settle(io);
  EXPECT_FALSE(timed->done);
  clock.advance(1s);
  // One settle may be too short here, because timers on the manual clock notice an advance only by
  // polling in real time.
  ASSERT_TRUE(run_until(io, [&] { return timed->done; }));
  EXPECT_EQ(value_of(timed), std::unexpected(AcquireError::TimedOut));

  // The timed-out acquire was ahead in the queue; had it stayed there, this permit would go to it
  // and "behind" would never get through.
  held = Permit();
  settle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"behind"}));

  // A deadline already past: free permits are still taken, only waiting times out.
  Semaphore free_one(1);
  auto past_free = start(io, free_one.async_acquire_until(clock.now() - 1s));
  // The permit taken by past_free stays in its outcome, so this acquire finds none, and a deadline
  // equal to now already counts as past.
  auto past_busy = start(io, free_one.async_acquire_until(clock.now()));
  settle(io);
  // value_of moves the permit out and the temporary gives it back at once. That cannot change
  // past_busy, which ended in the settle above.
  EXPECT_TRUE(value_of(past_free));
  EXPECT_EQ(value_of(past_busy), std::unexpected(AcquireError::TimedOut));
}

TEST(SyncSemaphore, a_cancelled_acquire_takes_nothing_and_the_waiters_behind_it_move_up) {
  struct Case {
    const char* name;
    std::size_t free;       // permits free while the cancelled one waits
    std::size_t cancelled;  // permits it asks for
  };
  // In the first case nothing is free and one permit is asked for; in the second one is free but
  // the head wants two, so it blocks a waiter that could be served.
  for (const Case& c : {Case{"waiting for a permit", 0, 1}, Case{"holding the queue up", 1, 2}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Semaphore sem(c.free);
    asio::cancellation_signal signal;
    auto cancelled = start(io, sem.async_acquire(c.cancelled), &signal);
    std::vector<std::string> log;
    auto behind = start(io, take(sem, 1, "behind", log));
    settle(io);
    EXPECT_TRUE(log.empty());
    signal.emit(asio::cancellation_type::terminal);
    settle(io);
    // The second case needs no new permit: once the head is gone, the free one must pass to
    // "behind" by itself.
    if (c.free == 0) sem.add_permits(1);
    settle(io);
    EXPECT_TRUE(cancelled->aborted());
    EXPECT_EQ(log, (std::vector<std::string>{"behind"}));
    EXPECT_EQ(sem.available_permits(), 0u);
  }
}

TEST(SyncSemaphore, an_acquire_that_loses_a_race_leaves_every_permit_in_place) {
  // Against a timer that fires first; and granted in the same round as it is cancelled, where the
  // permit it got goes back when the aborted task drops it.
  asio::io_context io;
  Semaphore sem(0);
  auto race = [](Semaphore s) -> asio::awaitable<std::size_t> {
    Timer timer(co_await asio::this_coro::executor, Duration::zero());
    // The semaphore is empty, so only the timer can finish, and index 1 names the second operand.
    co_return (co_await (s.async_acquire() || timer.async_wait(asio::use_awaitable))).index();
  };
  auto raced = start(io, race(sem));
  ASSERT_TRUE(run_until(io, [&] { return raced->done; }));
  EXPECT_EQ(value_of(raced), 1u);

  asio::cancellation_signal signal;
  auto granted_then_cancelled = start(io, [](Semaphore s) -> asio::awaitable<void> {
    auto permit = co_await s.async_acquire();
    // Awaiting after the cancellation throws, and unwinding destroys the local permit, which gives
    // it back.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // throws: cancelled
  }(sem), &signal);
  settle(io);
  // Both calls sit in one handler, so the acquire is granted but its coroutine has not resumed
  // when the cancellation arrives.
  asio::post(io, [&] {
    sem.add_permits(1);
    signal.emit(asio::cancellation_type::terminal);
  });
  settle(io);
  EXPECT_TRUE(granted_then_cancelled->aborted());
  // Exactly one permit was ever added; 0 would mean that the lost race or the cancelled task kept
  // it.
  EXPECT_EQ(sem.available_permits(), 1u);
  EXPECT_TRUE(sem.try_acquire());
}

asio::awaitable<void> worker(Semaphore sem, int id, std::atomic<int>& in_use, std::atomic<int>& most) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 200; ++i) {
    Acquired permit;
    // For id 0, rounds 0, 5 and 10 use a timeout, rounds 7 and 14 race a timer, and the others
    // wait plainly, so granted, expired and cancelled acquires mix in one queue.
    if ((i + id) % 5 == 0) {
      permit = co_await sem.async_acquire_for(50us);
      if (!permit) continue;
    } else if ((i + id) % 7 == 0) {
      Timer timer(ex, Duration::zero());
      auto raced = co_await (sem.async_acquire() || timer.async_wait(asio::use_awaitable));
      if (raced.index() == 1) continue;
      permit = std::move(std::get<0>(raced));
    } else {
      permit = co_await sem.async_acquire();
    }
    EXPECT_TRUE(permit);
    const int now = ++in_use;
    int seen = most.load();
    // A failed exchange reloads seen, so the loop ends as soon as another worker has published a
    // maximum at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Yielding while holding the permit gives other workers a chance to overlap, without which the
    // limit would hardly be tested.
    co_await asio::post(ex, asio::use_awaitable);
    // The count drops before the permit is destroyed at the end of the pass. In the other order a
    // new holder could count itself first and push the maximum above 3.
    --in_use;
  }
}

TEST(SyncSemaphore, holders_on_many_threads_never_exceed_the_permits_and_all_come_back) {
  asio::io_context io;
  Semaphore sem(3);
  std::atomic<int> in_use{0};
  std::atomic<int> most{0};
  for (int id = 0; id < 16; ++id) start_task(io, worker(sem, id, in_use, most));
  ASSERT_TRUE(run_on_threads(io, 4));
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
  // Any permit lost in a timeout, a lost race or a normal release would leave fewer than three
  // here.
  EXPECT_EQ(sem.available_permits(), 3u);
}

}  // namespace
}  // namespace vezadivo::core
