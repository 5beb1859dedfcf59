// Fair select: first wins, losers cancelled and awaited, fair ties, no value lost, threads.
#include "vezadivo_core/sync/channel.hpp"
#include "vezadivo_core/sync/notify.hpp"
#include "vezadivo_core/sync/select.hpp"

#include "sync_test_support.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace vezadivo::core {
namespace {

using namespace sync_testing;

// Waits for a notification; tells, when destroyed, that the select has finished with it.
asio::awaitable<int> guarded_wait(Notify notify, bool& gone) {
  // The destructor runs when the coroutine frame goes away, on a normal end and on cancellation
  // alike, so a true flag means the branch is destroyed and not merely asked to stop.
  struct Guard {
    bool& flag;
    ~Guard() { flag = true; }
  } guard{gone};
  co_await notify.notified();
  co_return 0;
}

TEST(SyncSelect, the_first_branch_to_finish_wins_and_the_others_are_cancelled_and_gone_before_it_returns) {
  asio::io_context io;
  auto [tx1, rx1] = unbounded_channel<int>();
  auto [tx2, rx2] = unbounded_channel<int>();
  Notify never;
  bool guard_gone = false;
  // Everything the coroutine needs comes in as parameters, not captures: the lambda object is a
  // temporary that dies after this statement, while the coroutine still waits and would read
  // dangling captures.
  auto selected = start(io, [](Receiver<int>& a, Receiver<int>& b, Notify n, bool& gone) -> asio::awaitable<bool> {
    auto r = co_await fair_select(a.async_receive(), b.async_receive(), guarded_wait(n, gone));
    EXPECT_TRUE(gone);  // the losing branch is already destroyed here
    EXPECT_EQ(r.winner, 1u);
    EXPECT_FALSE(r.get<0>());
    EXPECT_FALSE(r.get<2>());
    // The outer optional tells whether the branch has a result, the inner one is what the receive
    // gave, which is empty for a closed channel.
    co_return r.get<1>() == std::optional<std::optional<int>>(5);
  }(rx1, rx2, never, guard_gone));
  // The first round only parks all three branches; nothing is sent yet, so the select must still
  // be pending.
  settle(io);
  EXPECT_FALSE(selected->done);
  ASSERT_TRUE(tx2.send(5));
  settle(io);
  EXPECT_TRUE(value_of(selected));
  // The cancelled receive took nothing.
  ASSERT_TRUE(tx1.send(1));
  // A receive left registered after losing would have swallowed this value.
  EXPECT_EQ(rx1.try_receive(), 1);
}

TEST(SyncSelect, ties_are_won_equally_often_and_the_branch_that_lost_a_tie_takes_nothing) {
  constexpr int kRounds = 1000;
  asio::io_context io;
  auto [tx1, rx1] = unbounded_channel<int>();
  auto [tx2, rx2] = unbounded_channel<int>();
  for (int i = 0; i < kRounds; ++i) {
    // Filling both channels beforehand makes both branches ready in every round, and kRounds
    // values each are enough even if one side won every time.
    ASSERT_TRUE(tx1.send(i));
    ASSERT_TRUE(tx2.send(i));
  }
  auto wins = start(io, [](Receiver<int>& a, Receiver<int>& b) -> asio::awaitable<std::array<int, 2>> {
    std::array<int, 2> won{};
    for (int i = 0; i < kRounds; ++i) {
      auto r = co_await fair_select(a.async_receive(), b.async_receive());
      // Exactly one side may have a value, so a tie must not take from both channels.
      EXPECT_NE(r.get<0>().has_value(), r.get<1>().has_value());
      ++won[r.winner];
    }
    co_return won;
  }(rx1, rx2));
  settle(io);
  const auto won = value_of(wins);
  // A fair split of 1000 rounds gives about 500 each with a deviation near 16, so the bound of 350
  // tolerates chance but catches a fixed preference.
  EXPECT_GT(won[0], kRounds * 35 / 100);
  EXPECT_GT(won[1], kRounds * 35 / 100);
  // Whatever a branch did not win is still in its channel.
  int left1 = 0;
  int left2 = 0;
  while (rx1.try_receive()) ++left1;
  while (rx2.try_receive()) ++left2;
  // With 510 wins, for example, 490 values must remain; fewer would mean that a lost tie consumed
  // one.
  EXPECT_EQ(left1, kRounds - won[0]);
  EXPECT_EQ(left2, kRounds - won[1]);
}

asio::awaitable<int> finish_after_a_post(int value) {
  // A post cannot be cancelled: once started, this branch finishes with its value even if it lost.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return value;
}

TEST(SyncSelect, a_value_a_losing_branch_already_took_comes_back_with_the_winner) {
  asio::io_context io;
  // Both branches are past the point of cancelling when one wins, so the select has to wait for
  // the other and hand over its value too.
  auto both = start(io, fair_select(finish_after_a_post(1), finish_after_a_post(2)));
  settle(io);
  auto r = value_of(both);
  EXPECT_EQ(r.get<0>(), 1);
  EXPECT_EQ(r.get<1>(), 2);
  EXPECT_TRUE(r.winner == 0 || r.winner == 1);

  // Two receives woken in the same round: each value is either returned or still in its channel.
  for (int round = 0; round < 50; ++round) {
    auto [tx1, rx1] = unbounded_channel<int>();
    auto [tx2, rx2] = unbounded_channel<int>();
    auto selected = start(io, fair_select(rx1.async_receive(), rx2.async_receive()));
    settle(io);
    // Sending both values inside one handler wakes both receives before either coroutine can
    // resume. The captured references stay valid because settle runs the handler within this loop
    // pass.
    asio::post(io, [&] {
      EXPECT_TRUE(tx1.send(1));
      EXPECT_TRUE(tx2.send(2));
    });
    settle(io);
    auto s = value_of(selected);
    std::multiset<int> seen;
    // The first dereference opens the branch's slot, the second the received value.
    if (s.get<0>()) seen.insert(**s.get<0>());
    if (s.get<1>()) seen.insert(**s.get<1>());
    while (auto v = rx1.try_receive()) seen.insert(*v);
    while (auto v = rx2.try_receive()) seen.insert(*v);
    // A multiset also shows a value delivered twice: {1, 1, 2} fails just as {1} does.
    EXPECT_EQ(seen, (std::multiset<int>{1, 2}));
  }
}

TEST(SyncSelect, branches_may_have_different_result_types_including_none) {
  asio::io_context io;
  Notify notify;
  auto [tx, rx] = channel<std::string>(1);
  auto never = [](Notify n) -> asio::awaitable<double> {
    co_await n.notified();
    co_return 1.5;
  };
  Notify other;
  auto selected = start(io, fair_select(notify.notified(), rx.async_receive(), never(other)));
  // The waits must be registered before notify_waiters is called, so the select is run up to its
  // parking point first.
  settle(io);
  notify.notify_waiters();
  settle(io);
  auto r = value_of(selected);
  EXPECT_EQ(r.winner, 0u);
  // A branch without a result still fills its slot when it wins, so the caller can test every slot
  // the same way.
  EXPECT_TRUE(r.get<0>().has_value());
  EXPECT_FALSE(r.get<1>().has_value());
  EXPECT_FALSE(r.get<2>().has_value());
}

TEST(SyncSelect, cancelling_the_select_cancels_every_branch_and_takes_nothing) {
  asio::io_context io;
  auto [tx1, rx1] = unbounded_channel<int>();
  auto [tx2, rx2] = unbounded_channel<int>();
  asio::cancellation_signal signal;
  auto selected = start(io, fair_select(rx1.async_receive(), rx2.async_receive()), &signal);
  settle(io);
  // No thread is running the io_context at this moment, so emitting from the test body cannot race
  // with the coroutine.
  signal.emit(asio::cancellation_type::terminal);
  settle(io);
  ASSERT_TRUE(selected->done);
  EXPECT_TRUE(selected->aborted());
  ASSERT_TRUE(tx1.send(1));
  ASSERT_TRUE(tx2.send(2));
  // Values sent after the cancellation must reach a plain receive, which shows that neither branch
  // stayed in its channel's queue.
  EXPECT_EQ(rx1.try_receive(), 1);
  EXPECT_EQ(rx2.try_receive(), 2);
}

TEST(SyncSelect, the_exception_of_a_branch_comes_through_when_no_branch_has_a_value) {
  asio::io_context io;
  auto [tx, rx] = unbounded_channel<int>();
  auto fails = []() -> asio::awaitable<int> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("broken");
  };
  auto selected = start(io, fair_select(fails(), rx.async_receive()));
  // The receive can only end by being cancelled here, so no slot gets a value and the exception is
  // all there is to report.
  settle(io);
  ASSERT_TRUE(selected->done);
  EXPECT_THROW(value_of(selected), std::runtime_error);
  ASSERT_TRUE(tx.send(3));
  EXPECT_EQ(rx.try_receive(), 3);
}

asio::awaitable<void> produce(UnboundedSender<int> tx, int count) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(tx.send(i));
    // Yielding after values 0, 8, 16 and so on lets the two producers and the consumer interleave.
    if (i % 8 == 0) co_await asio::post(ex, asio::use_awaitable);
  }
}

// Selects until a channel closes, then drains the other; every value must come in order, none missing.
asio::awaitable<std::array<int, 2>> consume(Receiver<int> a, Receiver<int> b) {
  std::array<int, 2> next{0, 0};
  std::array<bool, 2> open{true, true};
  auto take = [&](std::size_t which, const std::optional<int>& v) {
    if (!v) {
      open[which] = false;
      return;
    }
    EXPECT_EQ(*v, next[which]);
    // Continuing from the value seen, not from a plain count, reports a single gap once instead of
    // failing for every later value.
    next[which] = *v + 1;
  };
  while (open[0] && open[1]) {
    auto r = co_await fair_select(a.async_receive(), b.async_receive());
    // Both slots are checked instead of the winner alone, since a losing branch may have taken a
    // value as well; ignoring it would leave a gap in the sequence.
    if (r.get<0>()) take(0, *r.get<0>());
    if (r.get<1>()) take(1, *r.get<1>());
  }
  while (open[0]) take(0, co_await a.async_receive());
  while (open[1]) take(1, co_await b.async_receive());
  co_return next;
}

TEST(SyncSelect, selecting_over_channels_fed_from_other_threads_loses_nothing) {
  constexpr int kEach = 4000;
  asio::io_context io;
  auto [tx1, rx1] = unbounded_channel<int>();
  auto [tx2, rx2] = unbounded_channel<int>();
  auto consumed = start_task(io, consume(std::move(rx1), std::move(rx2)));
  // The sender moves into the producer and goes away with it; that closes the channel and lets the
  // consumer's loops end.
  start_task(io, produce(std::move(tx1), kEach));
  start_task(io, produce(std::move(tx2), kEach));
  ASSERT_TRUE(run_on_threads(io, 4));
  // The last value is 3999, so a next expected value of 4000 on both sides means the whole range
  // arrived.
  EXPECT_EQ(value_of(consumed), (std::array<int, 2>{kEach, kEach}));
}

}  // namespace
}  // namespace vezadivo::core
