// The manual clock's count of parked timer waits, which tests wait on instead of sleeping.
#include "vezadivo_core/clock.hpp"

#include "sync_test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace vezadivo::core {
namespace {

using namespace sync_testing;
using namespace std::chrono_literals;

// A timer and the outcome of its one wait.
struct Waiting {
  Waiting(asio::io_context& io, Duration in, asio::cancellation_signal* signal = nullptr) : timer(io, in) {
    auto handler = [this](boost::system::error_code ec) { result = ec; };
    if (signal) {
      timer.async_wait(asio::bind_cancellation_slot(signal->slot(), handler));
    } else {
      timer.async_wait(handler);
    }
  }
  Timer timer;
  std::optional<boost::system::error_code> result;
};

TEST(ManualClock, a_wait_is_parked_until_the_clock_makes_it_due_or_its_handler_runs) {
  ManualClock clock;
  asio::io_context io;
  asio::cancellation_signal signal;
  Waiting five(io, 5s);
  Waiting nine(io, 9s);
  Waiting cancelled(io, 9s, &signal);
  EXPECT_EQ(clock.parked(), 3u);

  // Cancelled through its handler's slot, as a select or a task's token cancels: gone once it ran.
  signal.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_EQ(cancelled.result, asio::error::operation_aborted);
  EXPECT_EQ(clock.parked(), 2u);

  clock.advance(5s);
  EXPECT_EQ(clock.parked(), 1u) << "due, before its handler has run";
  ASSERT_TRUE(run_until(io, [&] { return five.result.has_value(); }));
  EXPECT_EQ(*five.result, boost::system::error_code());
  EXPECT_FALSE(nine.result);
  EXPECT_EQ(clock.parked(), 1u);
}

TEST(ManualClock, wait_parked_returns_once_the_count_is_reached_and_gives_up_at_its_limit) {
  ManualClock clock;
  asio::io_context io;
  std::optional<Waiting> later;
  std::jthread arming([&] { later.emplace(io, 1s); });
  EXPECT_TRUE(clock.wait_parked(1));
  arming.join();
  EXPECT_FALSE(clock.wait_parked(2, 10ms));
  clock.advance(1s);
  EXPECT_TRUE(clock.wait_parked(0));
}

}  // namespace
}  // namespace vezadivo::core
