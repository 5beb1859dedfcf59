// Broadcast with lag: every receiver sees every value, exact lag counts, closing, cancellation, threads.
#include "vezadivo_core/sync/broadcast.hpp"

#include "sync_test_support.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vezadivo::core {
namespace {

using namespace sync_testing;

// Everything a receiver can read now, lag reports as negative counts.
std::vector<std::int64_t> drain(const BroadcastReceiver<int>& rx) {
  std::vector<std::int64_t> seen;
  for (;;) {
    // A lag report also moves the receiver on to the oldest value still kept, so the loop goes on
    // after one and the next read gives that value.
    auto r = rx.try_receive();
    if (r) {
      seen.push_back(*r);
    } else if (r.error().reason == BroadcastFailure::Lagged) {
      // The cast comes before the minus, so the negation is done on a signed number.
      seen.push_back(-static_cast<std::int64_t>(r.error().missed));
    } else {
      // Empty and Closed both end the loop and look the same to the caller; a test that cares
      // which it was asks try_receive() once more.
      return seen;
    }
  }
}

TEST(SyncBroadcast, every_receiver_sees_every_value_sent_after_it_subscribed) {
  auto [tx, first] = broadcast<int>(8);
  // send() returns the number of receivers it reached: one here, two once `second` has subscribed.
  EXPECT_EQ(tx.send(1), 1u);
  auto second = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(tx.send(3), 2u);
  EXPECT_EQ(drain(first), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(drain(second), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(first.try_receive().error().reason, BroadcastFailure::Empty);
}

TEST(SyncBroadcast, a_receiver_that_fell_behind_is_told_how_many_it_missed_once_then_reads_the_oldest_kept) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::vector<std::int64_t> expected;
  };
  // With capacity 4 and 10 sent, only 6 to 9 are kept, so 0 to 5 are reported as 6 missed before 6
  // is read. Exactly 4 sent is the edge: the buffer is full but nothing was overwritten, so there
  // is no lag report.
  for (const Case& c : {Case{4, 4, {0, 1, 2, 3}},
                        Case{4, 5, {-1, 1, 2, 3, 4}},
                        Case{4, 10, {-6, 6, 7, 8, 9}},
                        Case{1, 3, {-2, 2}}}) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", sent " << c.sent);
    auto [tx, rx] = broadcast<int>(c.capacity);
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    EXPECT_EQ(drain(rx), c.expected);
  }
  // Lagging again after catching up counts only the new misses.
  auto [tx, rx] = broadcast<int>(2);
  for (int i = 0; i < 3; ++i) tx.send(i);
  EXPECT_EQ(drain(rx), (std::vector<std::int64_t>{-1, 1, 2}));
  // Five more values, 3 to 7, go through two slots: 6 and 7 stay, 3 to 5 are missed. The one
  // missed earlier was already reported and must not be added again.
  for (int i = 3; i < 8; ++i) tx.send(i);
  EXPECT_EQ(drain(rx), (std::vector<std::int64_t>{-3, 6, 7}));
}

TEST(SyncBroadcast, receivers_drain_what_is_kept_then_see_closed_when_the_last_sender_is_gone) {
  asio::io_context io;
  auto [tx, rx] = broadcast<int>(4);
  // Only `waiting` reads below; `rx` is left behind on purpose, to show at the end that a kept
  // value outlives the senders.
  auto waiting = tx.subscribe();
  auto waits = start(io, waiting.async_receive());
  settle(io);
  EXPECT_FALSE(waits->done);
  tx.send(5);
  settle(io);
  EXPECT_EQ(value_of(waits), 5);

  // The copy counts as a sender of its own, so dropping `tx` alone must not end the receive that
  // starts next.
  auto copy = tx;
  { auto gone = std::move(tx); }
  auto still_waits = start(io, waiting.async_receive());
  settle(io);
  EXPECT_FALSE(still_waits->done);
  { auto gone = std::move(copy); }
  settle(io);
  EXPECT_EQ(value_of(still_waits).error().reason, BroadcastFailure::Closed);
  // Closed comes only after the kept values have been read, even though no sender is left.
  EXPECT_EQ(rx.try_receive(), 5);
  EXPECT_EQ(rx.try_receive().error().reason, BroadcastFailure::Closed);

  // A receiver whose sender is dropped at once is closed from the start.
  auto [dropped, closed_rx] = broadcast<int>(1);
  { auto gone = std::move(dropped); }
  auto closed = start(io, closed_rx.async_receive());
  settle(io);
  EXPECT_EQ(value_of(closed).error().reason, BroadcastFailure::Closed);
}

TEST(SyncBroadcast, a_cancelled_receive_does_not_move_the_receiver_on) {
  for (bool value_first : {false, true}) {
    SCOPED_TRACE(value_first ? "value sent in the same round" : "value sent later");
    asio::io_context io;
    auto [tx, rx] = broadcast<int>(4);
    asio::cancellation_signal signal;
    auto receive = start(io, rx.async_receive(), &signal);
    settle(io);
    // The send and the stop share one handler, so the receive cannot resume between them. With
    // `value_first` it has already been woken when the stop arrives.
    asio::post(io, [&, value_first] {
      if (value_first) tx.send(9);
      signal.emit(asio::cancellation_type::terminal);
      if (!value_first) tx.send(9);
    });
    settle(io);
    EXPECT_TRUE(receive->aborted());
    // In both orders the 9 is still unread: the position moves only when a receive really returns
    // something.
    EXPECT_EQ(drain(rx), (std::vector<std::int64_t>{9}));
  }
}

TEST(SyncBroadcast, receivers_on_other_threads_account_for_every_value_as_seen_or_missed) {
  constexpr int kValues = 20000;
  constexpr int kReceivers = 4;
  asio::io_context io;
  auto [tx, unused] = broadcast<int>(16);
  std::vector<std::shared_ptr<Outcome<std::int64_t>>> accounts;
  for (int r = 0; r < kReceivers; ++r) {
    // The lambda captures nothing, because the closure is gone after this statement while the
    // coroutine runs on; the receiver lives in the coroutine as a parameter. It subscribes here,
    // before the sending task starts, so seen plus missed must add up to exactly kValues.
    accounts.push_back(start_task(io, [](BroadcastReceiver<int> rx) -> asio::awaitable<std::int64_t> {
      std::int64_t accounted = 0;
      int last = -1;
      for (;;) {
        auto got = co_await rx.async_receive();
        if (got) {
          // Lag may leave gaps, so the next number cannot be predicted, but a value that repeats
          // or goes back is an error.
          EXPECT_GT(*got, last);
          last = *got;
          ++accounted;
        } else if (got.error().reason == BroadcastFailure::Lagged) {
          accounted += static_cast<std::int64_t>(got.error().missed);
        } else {
          co_return accounted;
        }
      }
    }(tx.subscribe())));
  }
  { auto drop = std::move(unused); }
  // The task owns the last sender. When it ends, the channel closes, which is what lets the
  // receivers above leave their loops.
  start_task(io, [](BroadcastSender<int> out) -> asio::awaitable<void> {
    for (int i = 0; i < kValues; ++i) {
      out.send(i);
      // A burst of 64 is four times the capacity of 16, so a receiver that does not keep up while
      // it runs is lagged.
      if (i % 64 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }(std::move(tx)));
  ASSERT_TRUE(run_on_threads(io, 4));
  for (const auto& account : accounts) EXPECT_EQ(value_of(account), kValues);
}

}  // namespace
}  // namespace vezadivo::core
