// Bounded and unbounded mpsc channels: order, back-pressure, closing, cancellation, threads.
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/sync/channel.hpp"

#include "sync_test_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace vezadivo::core {
namespace {

using namespace sync_testing;
using namespace boost::asio::experimental::awaitable_operators;

// Owns the receiver and runs until the channel is closed and drained. The loop tests the optional
// and not the number in it, so a received 0 does not end it.
asio::awaitable<std::vector<int>> receive_all(Receiver<int> rx) {
  std::vector<int> got;
  while (auto v = co_await rx.async_receive()) got.push_back(*v);
  co_return got;
}

TEST(SyncChannel, delivers_every_value_in_order_then_closes_when_the_last_sender_is_gone) {
  for (bool bounded : {true, false}) {
    SCOPED_TRACE(bounded ? "bounded" : "unbounded");
    asio::io_context io;
    std::shared_ptr<Outcome<std::vector<int>>> got;
    if (bounded) {
      // Two slots for ten values: the senders depend on the receiver making room as they go.
      auto [tx, rx] = channel<int>(2);
      got = start(io, receive_all(std::move(rx)));
      auto send_range = [](Sender<int> s, int from, int to) -> asio::awaitable<void> {
        for (int i = from; i < to; ++i) EXPECT_TRUE(co_await s.async_send(i));
      };
      // The receiver is already waiting; the copy is a second sender, sending after the first.
      start(io, send_range(tx, 0, 5));
      // Lets the first sender finish before the second starts; without this the two ranges could
      // mix and the expected order would not be fixed.
      settle(io);
      start(io, send_range(std::move(tx), 5, 10));
    } else {
      auto [tx, rx] = unbounded_channel<int>();
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(i));
      // The copy must keep the channel open after `tx` is dropped. It goes away itself at the end
      // of this branch, so the receiver can finish in the settle() below.
      UnboundedSender<int> second = tx;
      { auto drop = std::move(tx); }
      for (int i = 5; i < 10; ++i) EXPECT_TRUE(second.send(i));
      got = start(io, receive_all(std::move(rx)));
    }
    settle(io);
    ASSERT_TRUE(got->done);
    EXPECT_EQ(value_of(got), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  }
}

TEST(SyncChannel, a_full_channel_makes_senders_wait_in_arrival_order) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(1);
  // Takes the only slot, so both sends below have to wait.
  ASSERT_TRUE(tx.try_send(1));
  auto second = start(io, tx.async_send(2));
  auto third = start(io, tx.async_send(3));
  settle(io);
  EXPECT_FALSE(second->done);
  EXPECT_FALSE(third->done);
  // There is no room, and a sender waiting ahead would be overtaken.
  auto refused = tx.try_send(4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, TrySendFailure::Full);
  EXPECT_EQ(refused.error().value, 4);

  // One freed slot lets exactly one sender through, the one that came first.
  EXPECT_EQ(rx.try_receive(), 1);
  settle(io);
  EXPECT_TRUE(second->done);
  EXPECT_FALSE(third->done);
  EXPECT_EQ(rx.try_receive(), 2);
  // There is no settle() since 2 was taken: the waiting value is available as soon as the slot is
  // free, before the third sender's coroutine has resumed.
  EXPECT_EQ(rx.try_receive(), 3);
  settle(io);
  EXPECT_TRUE(third->done);
  EXPECT_EQ(rx.try_receive(), std::unexpected(ReceiveError::Empty));
}

TEST(SyncChannel, close_refuses_senders_with_their_values_and_still_drains_the_queue) {
  asio::io_context io;
  auto [tx, rx] = channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("queued"));
  auto waiting = start(io, tx.async_send("waiting"));
  settle(io);

  // Closing ends the waiting send with its value handed back, but leaves alone what is already
  // queued. The two strings end up on different sides: "waiting" returns to its sender, "queued"
  // is still received.
  rx.close();
  settle(io);
  ASSERT_TRUE(waiting->done);
  auto refused = value_of(waiting);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value, "waiting");
  EXPECT_TRUE(tx.is_closed());
  auto later = tx.try_send("later");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().reason, TrySendFailure::Closed);
  EXPECT_EQ(later.error().value, "later");

  EXPECT_EQ(rx.try_receive(), "queued");
  EXPECT_EQ(rx.try_receive(), std::unexpected(ReceiveError::Closed));
  auto after = start(io, rx.async_receive());
  settle(io);
  // An awaited receive reports the closed channel as an empty optional, where try_receive() gives
  // ReceiveError::Closed.
  EXPECT_EQ(value_of(after), std::nullopt);
}

TEST(SyncChannel, a_send_after_the_receiver_is_gone_hands_the_value_back) {
  asio::io_context io;
  auto [utx, urx] = unbounded_channel<std::string>();
  auto [btx, brx] = channel<std::string>(1);
  ASSERT_TRUE(btx.try_send("fills"));
  // The slot is taken, so this send is still waiting when the receiver is destroyed, and it has to
  // be woken by that.
  auto waiting = start(io, btx.async_send("waiting"));
  settle(io);
  { auto gone = std::move(urx); }
  { auto gone = std::move(brx); }
  settle(io);

  auto refused = utx.send("late");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value, "late");
  EXPECT_TRUE(utx.is_closed());
  auto waited = value_of(waiting);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().value, "waiting");
  // "fills" took the only slot and nobody will ever free it, so this send must fail instead of
  // waiting for room.
  auto sent = start(io, btx.async_send("after"));
  settle(io);
  auto after = value_of(sent);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().value, "after");
}

TEST(SyncChannel, closed_wakes_a_sender_when_the_receiver_goes_away_and_not_before) {
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "closed by the receiver" : "receiver dropped");
    asio::io_context io;
    auto [tx, rx] = channel<int>(1);
    // Held through a pointer so that the receiver can be destroyed at a chosen moment, which a
    // structured binding does not allow.
    auto rx_holder = std::make_unique<Receiver<int>>(std::move(rx));
    auto watch = start(io, tx.closed());
    asio::cancellation_signal signal;
    // A second watch on the same sender, there only to be cancelled: its end must not touch the
    // first one.
    auto cancelled = start(io, tx.closed(), &signal);
    ASSERT_TRUE(tx.try_send(1));  // values and receives do not count
    (void)rx_holder->try_receive();
    settle(io);
    EXPECT_FALSE(watch->done);
    // A cancelled watch leaves nothing behind.
    signal.emit(asio::cancellation_type::terminal);
    settle(io);
    EXPECT_TRUE(cancelled->aborted());
    EXPECT_FALSE(watch->done);

    if (by_close) {
      rx_holder->close();
    } else {
      rx_holder.reset();
    }
    settle(io);
    EXPECT_TRUE(watch->done);
    // The receiver leaving is what a watch waits for, so it ends normally and not with an error.
    EXPECT_FALSE(watch->error);
    auto again = start(io, tx.closed());  // already closed: at once
    settle(io);
    EXPECT_TRUE(again->done);
  }
}

TEST(SyncChannel, demanded_waits_for_the_first_receive_or_for_the_receiver_to_go) {
  enum class By { TryReceive, AsyncReceive, Drop };
  for (By by : {By::TryReceive, By::AsyncReceive, By::Drop}) {
    // The trace shows the position in the enum: 0 for TryReceive, 1 for AsyncReceive, 2 for Drop.
    SCOPED_TRACE(static_cast<int>(by));
    asio::io_context io;
    auto [tx, rx] = channel<int>(1);
    auto rx_holder = std::make_unique<Receiver<int>>(std::move(rx));
    auto lazy = start(io, tx.demanded());
    ASSERT_TRUE(tx.try_send(1));  // a send is no demand
    settle(io);
    EXPECT_FALSE(lazy->done);
    switch (by) {
      case By::TryReceive:
        EXPECT_EQ(rx_holder->try_receive(), 1);
        break;
      case By::AsyncReceive:
        // The outcome is not needed: 1 is already queued, so the receive ends in the settle()
        // below, while the receiver it uses is still alive.
        start(io, rx_holder->async_receive());
        break;
      case By::Drop:
        rx_holder.reset();
        break;
    }
    settle(io);
    EXPECT_TRUE(lazy->done);
    // Demand is a lasting state and not a one-time signal, so a caller that asks late does not
    // wait for another receive.
    auto again = start(io, tx.demanded());  // already demanded: at once
    settle(io);
    EXPECT_TRUE(again->done);
  }
}

TEST(SyncChannel, a_waiting_receive_wakes_for_a_value_and_for_the_last_sender_leaving) {
  asio::io_context io;
  auto [tx, rx] = unbounded_channel<int>();
  auto first = start(io, rx.async_receive());
  settle(io);
  EXPECT_FALSE(first->done);
  ASSERT_TRUE(tx.send(7));
  settle(io);
  EXPECT_EQ(value_of(first), 7);

  // The same receiver waits again, this time with nothing to come: the sender leaving has to wake
  // it as a value did.
  auto second = start(io, rx.async_receive());
  settle(io);
  EXPECT_FALSE(second->done);
  { auto gone = std::move(tx); }
  settle(io);
  EXPECT_EQ(value_of(second), std::nullopt);
}

TEST(SyncChannel, a_cancelled_receive_takes_nothing_sent_before_or_after_the_cancellation) {
  // The cancellation lands while waiting, or after a value woke the receive but before it ran.
  for (bool value_first : {false, true}) {
    SCOPED_TRACE(value_first ? "value sent in the same round" : "value sent later");
    asio::io_context io;
    auto [tx, rx] = unbounded_channel<int>();
    asio::cancellation_signal signal;
    auto receive = start(io, rx.async_receive(), &signal);
    settle(io);
    // The handler owns the only sender, so the channel closes once the handler is gone. The value
    // is still there for try_receive() below, since closing does not discard what is queued.
    asio::post(io, [&, value_first, tx = std::move(tx)] {
      if (value_first) {
        EXPECT_TRUE(tx.send(1));
      }
      // Emitted in the same handler as the send, so a receive that the value has woken is stopped
      // before it can resume and take it.
      signal.emit(asio::cancellation_type::terminal);
      if (!value_first) {
        EXPECT_TRUE(tx.send(1));
      }
    });
    settle(io);
    ASSERT_TRUE(receive->done);
    EXPECT_TRUE(receive->aborted());
    EXPECT_EQ(rx.try_receive(), 1);
  }
}

TEST(SyncChannel, a_receive_that_loses_a_race_against_a_timer_leaves_the_channel_as_it_was) {
  asio::io_context io;
  auto [tx, rx] = unbounded_channel<int>();
  auto race = [](Receiver<int>& r) -> asio::awaitable<std::size_t> {
    // Expires at once, while the channel stays empty during the whole race, so the timer is sure
    // to win.
    Timer timer(co_await asio::this_coro::executor, Duration::zero());
    // The operator cancels the side that lost and waits for it to end, so no receive is left on
    // the channel when the race returns. Index 1 is the timer, the right-hand side.
    auto winner = co_await (r.async_receive() || timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  auto raced = start(io, race(rx));
  ASSERT_TRUE(run_until(io, [&] { return raced->done; }));
  EXPECT_EQ(value_of(raced), 1u);
  // Sent after the race: an abandoned receive that was still registered could swallow this value.
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(rx.try_receive(), 5);
}

TEST(SyncChannel, a_cancelled_send_on_a_full_channel_queues_nothing_and_blocks_no_one) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  asio::cancellation_signal signal;
  // Waits ahead of `behind`, so a cancelled entry left in the line would hold up the send of 3.
  auto cancelled = start(io, tx.async_send(2), &signal);
  auto behind = start(io, tx.async_send(3));
  settle(io);
  signal.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(cancelled->aborted());

  // The freed slot must go straight to 3; the cancelled 2 may neither take it nor turn up in the
  // queue.
  EXPECT_EQ(rx.try_receive(), 1);
  settle(io);
  EXPECT_TRUE(value_of(behind));
  EXPECT_EQ(rx.try_receive(), 3);
  EXPECT_EQ(rx.try_receive(), std::unexpected(ReceiveError::Empty));
}

TEST(SyncChannel, many_senders_on_many_threads_lose_and_reorder_nothing) {
  constexpr int kSenders = 4;
  constexpr int kEach = 2000;
  asio::io_context io;
  // Each value is the sender's id and its own running number. Eight slots for 8000 values keep the
  // senders waiting for room on several threads.
  auto [tx, rx] = channel<std::pair<int, int>>(8);
  for (int s = 0; s < kSenders; ++s) {
    start_task(io, [](Sender<std::pair<int, int>> out, int id) -> asio::awaitable<void> {
      // EXPECT and not ASSERT: a failed ASSERT uses a plain return, which does not compile in a
      // coroutine.
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await out.async_send({id, i}));
    }(tx, s));
  }
  { auto drop = std::move(tx); }
  // The test's own sender has been dropped just before. While it lived, the channel would stay
  // open and this loop would never end.
  auto received = start_task(io, [](Receiver<std::pair<int, int>> in) -> asio::awaitable<int> {
    // The next number expected from each sender. Order is promised only within one sender, so
    // values of different senders may mix freely.
    std::vector<int> next(kSenders, 0);
    int count = 0;
    while (auto v = co_await in.async_receive()) {
      EXPECT_EQ(v->second, next[v->first]++);
      ++count;
    }
    co_return count;
  }(std::move(rx)));
  ASSERT_TRUE(run_on_threads(io, 4));
  // 4 senders with 2000 values each make 8000; the total also catches values missing at a sender's
  // end, which the order check cannot see.
  EXPECT_EQ(value_of(received), kSenders * kEach);
}

}  // namespace
}  // namespace vezadivo::core
