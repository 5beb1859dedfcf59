// Notify: wakes current waiters only, registration before the check, cancellation, threads.
#include "vezadivo_core/sync/notify.hpp"

#include "sync_test_support.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace vezadivo::core {
namespace {

using namespace sync_testing;

TEST(SyncNotify, wakes_every_current_waiter_and_stores_nothing_for_later_ones) {
  asio::io_context io;
  Notify notify;
  // Both waits register before the notification, and a single call has to wake them both.
  auto first = start(io, notify.notified());
  auto second = start(io, notify.notified());
  settle(io);
  EXPECT_FALSE(first->done);
  notify.notify_waiters();
  settle(io);
  EXPECT_TRUE(first->done);
  EXPECT_TRUE(second->done);

  notify.notify_waiters();  // nobody waits: nothing is kept
  // Registers after the call above, so only the next notification may end it.
  auto later = start(io, notify.notified());
  settle(io);
  EXPECT_FALSE(later->done);
  notify.notify_waiters();
  settle(io);
  EXPECT_TRUE(later->done);
}

TEST(SyncNotify, a_notification_between_registering_and_awaiting_is_not_lost) {
  asio::io_context io;
  Notify notify;
  auto registered = notify.notified();  // registered here, checked the condition, not yet awaiting
  // Fires while nothing is awaiting yet. It counts because notified() registers when it is called
  // and not when its result is first awaited.
  notify.notify_waiters();
  auto waited = start(io, std::move(registered));
  settle(io);
  EXPECT_TRUE(waited->done);
  EXPECT_FALSE(waited->error);
}

TEST(SyncNotify, a_cancelled_wait_ends_at_once_and_the_others_still_wake) {
  asio::io_context io;
  Notify notify;
  asio::cancellation_signal signal;
  auto cancelled = start(io, notify.notified(), &signal);
  auto other = start(io, notify.notified());
  settle(io);
  signal.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(cancelled->aborted());
  // The cancelled wait leaves the list alone: the other one is neither woken nor removed.
  EXPECT_FALSE(other->done);
  notify.notify_waiters();
  settle(io);
  EXPECT_TRUE(other->done);
}

// The pattern the engine uses: register, check, then wait; it must never sleep through a change.
asio::awaitable<void> wait_for_count(Notify notify, const std::atomic<int>& count, int target) {
  for (;;) {
    // Must come before the check. If the last step of the count fell between a check and a later
    // registration, its notification would reach nobody and the wait would never end.
    auto changed = notify.notified();
    if (count.load() >= target) co_return;
    // Being woken means only that something changed, so the loop registers again and compares the
    // count anew.
    co_await std::move(changed);
  }
}

asio::awaitable<void> count_up(Notify notify, std::atomic<int>& count, int target) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < target; ++i) {
    // The count goes up before the notification, so a waiter that is woken by it reads the new
    // value.
    ++count;
    notify.notify_waiters();
    // Gives up the thread every 16 steps, so that waiters can run and register again in the middle
    // of the count.
    if (i % 16 == 0) co_await asio::post(ex, asio::use_awaitable);
  }
}

TEST(SyncNotify, waiters_on_other_threads_never_miss_the_last_change) {
  constexpr int kTarget = 3000;
  // The interleaving differs from run to run, so the race is tried several times, each with fresh
  // objects.
  for (int round = 0; round < 5; ++round) {
    asio::io_context io;
    Notify notify;
    std::atomic<int> count{0};
    std::vector<std::shared_ptr<Outcome<void>>> waiters;
    for (int i = 0; i < 8; ++i) waiters.push_back(start_task(io, wait_for_count(notify, count, kTarget)));
    start_task(io, count_up(notify, count, kTarget));
    // Nothing is notified after the last step, so a waiter that slept through it would still be
    // waiting here.
    ASSERT_TRUE(run_on_threads(io, 4, std::chrono::seconds(10)));
    for (const auto& w : waiters) EXPECT_TRUE(w->done);
  }
}

}  // namespace
}  // namespace vezadivo::core
