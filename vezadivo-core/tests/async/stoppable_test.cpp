// Waits of a stopped coroutine: it runs nothing of its own after the wait, even when the operation
// had finished just before the stop; an operation cancelled through a slot of its own is no stop.
#include "vezadivo_core/stoppable.hpp"

#include "sync_test_support.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/sync/channel.hpp"
#include "vezadivo_core/sync/notify.hpp"
#include "vezadivo_core/sync/semaphore.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

namespace vezadivo::core {
namespace {

using namespace sync_testing;

// An operation that completes with `result` when the test says so.
class Gate {
 public:
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { handler_.emplace(std::move(handler)); }, token);
  }
  // Queues the completion, as an operation that has just finished does.
  void finish(asio::io_context& io, boost::system::error_code result) {
    asio::post(io, [h = std::move(*handler_), result]() mutable { std::move(h)(result); });
    handler_.reset();
  }

 private:
  std::optional<asio::any_completion_handler<void(boost::system::error_code)>> handler_;
};

asio::awaitable<void> then_mark(asio::awaitable<void> wait, bool& ran_on) {
  co_await std::move(wait);
  ran_on = true;
}

TEST(StoppableWait, a_wait_whose_operation_finished_just_before_the_stop_still_ends_the_coroutine_there) {
  asio::io_context io;
  Gate gate;
  Notify notify;
  Semaphore permits(0);
  auto [tx, rx] = channel<int>(1);
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> wait;
    std::function<void()> finish;  // the operation ends: its completion is queued
    std::function<void()> check;   // what the stopped wait left behind
  };
  const Case cases[] = {
      {"error thrown",
       [&] { return [](Gate& g) -> asio::awaitable<void> { co_await g.async_wait(use_stoppable); }(gate); },
       [&] { gate.finish(io, {}); }, [] {}},
      {"error as a value",
       [&] {
         return [](Gate& g) -> asio::awaitable<void> {
           boost::system::error_code ec;
           co_await g.async_wait(redirect_unless_stopped(ec));
         }(gate);
       },
       [&] { gate.finish(io, asio::error::eof); }, [] {}},
      {"notify wait", [&] { return notify.notified(); }, [&] { notify.notify_waiters(); }, [] {}},
      {"semaphore acquire",
       [&] { return [](Semaphore s) -> asio::awaitable<void> { auto permit = co_await s.async_acquire(); }(permits); },
       [&] { permits.add_permits(1); },
       [&] { EXPECT_EQ(permits.available_permits(), 1u); }},  // the granted permit went back
      {"channel receive",
       [&] { return [](Receiver<int>& r) -> asio::awaitable<void> { co_await r.async_receive(); }(rx); },
       [&] { ASSERT_TRUE(tx.try_send(5)); },
       [&] { EXPECT_EQ(rx.try_receive().value_or(-1), 5); }},  // left for the next receive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::cancellation_signal stop;
    bool ran_on = false;
    auto outcome = start(io, then_mark(c.wait(), ran_on), &stop);
    settle(io);
    ASSERT_FALSE(outcome->done);
    // In one handler: the operation finishes, then the coroutine is stopped before it resumes.
    asio::post(io, [&] {
      c.finish();
      stop.emit(asio::cancellation_type::terminal);
    });
    settle(io);
    EXPECT_TRUE(outcome->aborted());
    EXPECT_FALSE(ran_on);
    c.check();
  }
}

TEST(StoppableWait, an_operation_cancelled_through_a_slot_of_its_own_reports_the_abort_as_its_error) {
  asio::io_context io;
  Timer timer(io, std::chrono::hours(1));
  asio::cancellation_signal own;
  boost::system::error_code ec;
  bool ran_on = false;
  auto wait = [](Timer& t, asio::cancellation_slot slot, boost::system::error_code& ec) -> asio::awaitable<void> {
    co_await t.async_wait(asio::bind_cancellation_slot(slot, redirect_unless_stopped(ec)));
  };
  asio::cancellation_signal stop;  // connected, never emitted
  auto outcome = start(io, then_mark(wait(timer, own.slot(), ec), ran_on), &stop);
  settle(io);
  own.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io, [&] { return outcome->done; }));
  EXPECT_FALSE(outcome->error);
  EXPECT_TRUE(ran_on);
  EXPECT_EQ(ec, asio::error::operation_aborted);
}

}  // namespace
}  // namespace vezadivo::core
