// One-shot: delivery, a sender that dies without sending, a receiver that is gone, cancellation, threads.
#include "vezadivo_core/sync/oneshot.hpp"

#include "sync_test_support.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace vezadivo::core {
namespace {

using namespace sync_testing;

TEST(SyncOneshot, the_receiver_gets_the_value_or_learns_the_sender_died_without_sending) {
  struct Case {
    const char* name;
    bool send;               // send a value, or drop the sender
    bool receiver_waits;     // the receive starts before the sender acts
    std::optional<std::string> expected;
  };
  for (const Case& c : {Case{"sent before the receive", true, false, "value"},
                        Case{"sent while waiting", true, true, "value"},
                        Case{"dropped before the receive", false, false, std::nullopt},
                        Case{"dropped while waiting", false, true, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [tx, rx] = oneshot<std::string>();
    std::shared_ptr<Outcome<std::optional<std::string>>> received;
    if (c.receiver_waits) {
      received = start(io, rx.async_receive());
      settle(io);
      EXPECT_FALSE(received->done);
    } else {
      // With the sender alive and nothing sent, the answer is Empty; Closed is reserved for when
      // nothing can come any more.
      EXPECT_EQ(rx.try_receive(), std::unexpected(ReceiveError::Empty));
    }
    if (c.send) {
      // send() is called on an rvalue and uses the sender up, which is why one sender delivers at
      // most one value.
      EXPECT_TRUE(std::move(tx).send("value"));
    } else {
      // The local takes over the sender and destroys it at the end of this block, without a send.
      auto gone = std::move(tx);
    }
    // The late receive starts after the sender has acted, so it must find the value, or the
    // sender's death, already recorded.
    if (!c.receiver_waits) received = start(io, rx.async_receive());
    settle(io);
    EXPECT_EQ(value_of(received), c.expected);
    // Whatever there was has been taken; nothing more can come.
    EXPECT_EQ(rx.try_receive(), std::unexpected(ReceiveError::Closed));
  }
}

TEST(SyncOneshot, a_send_to_a_receiver_that_is_gone_hands_the_value_back) {
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // The error is the value itself, not a struct with a `value` field as the channels return.
  auto sent = std::move(tx).send("back");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "back");
}

TEST(SyncOneshot, a_cancelled_receive_leaves_the_value_for_the_next_receive) {
  // The cancellation lands while waiting, or after the value woke the receive but before it ran.
  for (bool value_first : {false, true}) {
    SCOPED_TRACE(value_first ? "value sent in the same round" : "value sent later");
    asio::io_context io;
    auto [tx, rx] = oneshot<int>();
    asio::cancellation_signal signal;
    auto receive = start(io, rx.async_receive(), &signal);
    settle(io);
    // The lambda is mutable because send() needs a sender it can move from; the const copy of a
    // plain lambda would not do.
    asio::post(io, [&, value_first, tx = std::move(tx)]() mutable {
      if (value_first) {
        EXPECT_TRUE(std::move(tx).send(3));
      }
      signal.emit(asio::cancellation_type::terminal);
      if (!value_first) {
        EXPECT_TRUE(std::move(tx).send(3));
      }
    });
    settle(io);
    EXPECT_TRUE(receive->aborted());
    // An aborted receive does not use up the receiver: the same one can wait again and gets the 3,
    // whichever came first.
    auto again = start(io, rx.async_receive());
    settle(io);
    EXPECT_EQ(value_of(again), 3);
  }
}

asio::awaitable<void> deliver(OneshotSender<int> tx, int value) {
  // Goes through the executor's queue first, so the send may run on another thread and before or
  // after the matching receive starts.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (value % 3 == 0) co_return;  // dies without sending
  // The receiver is alive until it has its answer: it sits in expect() or still in the loop of the
  // test. So this send may never be refused.
  EXPECT_TRUE(std::move(tx).send(value));
}

asio::awaitable<void> expect(OneshotReceiver<int> rx, int value, std::atomic<int>& delivered) {
  auto got = co_await rx.async_receive();
  // Uses the same rule as deliver(), so both sides know the outcome of a pair without any shared
  // state besides the one-shot itself.
  if (value % 3 == 0) {
    EXPECT_EQ(got, std::nullopt);
  } else {
    EXPECT_EQ(got, value);
    ++delivered;
  }
}

TEST(SyncOneshot, pairs_spread_over_threads_each_end_exactly_once) {
  constexpr int kPairs = 3000;
  asio::io_context io;
  std::atomic<int> delivered{0};
  for (int i = 0; i < kPairs; ++i) {
    auto [tx, rx] = oneshot<int>();
    // Half the receivers start first, half after their sender.
    if (i % 2 == 0) start_task(io, expect(std::move(rx), i, delivered));
    start_task(io, deliver(std::move(tx), i));
    if (i % 2 == 1) start_task(io, expect(std::move(rx), i, delivered));
  }
  ASSERT_TRUE(run_on_threads(io, 4));
  // Pairs whose number divides by 3 deliver nothing. From 0 to 2999 these are (3000 + 2) / 3 =
  // 1000, rounded up because 0 is one of them, which leaves 2000 deliveries.
  EXPECT_EQ(delivered.load(), kPairs - (kPairs + 2) / 3);
}

}  // namespace
}  // namespace vezadivo::core
