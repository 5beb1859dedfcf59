#include <gtest/gtest.h>

#include "task_test_support.hpp"
#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <latch>
#include <map>
#include <thread>

namespace vezadivo::core {
namespace {

namespace asio = boost::asio;
using testing::finishes;
using testing::on_strand;
using testing::start_future;

TEST(CancellationToken, cancelling_reaches_the_token_its_copies_and_everything_below) {
  struct Case {
    const char* cancelled;
    std::map<std::string, bool> expected;
  };
  const Case cases[] = {
      {"root", {{"root", true}, {"child", true}, {"copy of child", true}, {"grandchild", true}, {"sibling", true}}},
      {"child", {{"root", false}, {"child", true}, {"copy of child", true}, {"grandchild", true}, {"sibling", false}}},
      {"copy of child",
       {{"root", false}, {"child", true}, {"copy of child", true}, {"grandchild", true}, {"sibling", false}}},
      {"grandchild",
       {{"root", false}, {"child", false}, {"copy of child", false}, {"grandchild", true}, {"sibling", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancelled);
    CancellationToken root;
    const CancellationToken child = root.child_token();
    std::map<std::string, CancellationToken> tokens{{"root", root},
                                                    {"child", child},
                                                    {"copy of child", child},
                                                    {"grandchild", child.child_token()},
                                                    {"sibling", root.child_token()}};
    tokens.at(c.cancelled).cancel();
    for (const auto& [name, token] : tokens) EXPECT_EQ(token.is_cancelled(), c.expected.at(name)) << name;
  }
}

TEST(CancellationToken, children_made_after_the_cancel_start_cancelled) {
  CancellationToken root;
  const CancellationToken kept = root.child_token();
  for (int i = 0; i < 100; ++i) root.child_token().cancel();  // dropped and cancelled children get pruned
  root.cancel();
  EXPECT_TRUE(kept.is_cancelled());
  EXPECT_TRUE(root.child_token().is_cancelled());
  EXPECT_TRUE(root.child_token().child_token().is_cancelled());
}

TEST(CancellationToken, a_callback_runs_once_unless_its_registration_was_dropped) {
  CancellationToken parent;
  const CancellationToken token = parent.child_token();
  int kept_runs = 0;
  int dropped_runs = 0;
  const auto kept = token.on_cancel([&] { ++kept_runs; });
  {
    const auto dropped = token.on_cancel([&] { ++dropped_runs; });
  }
  parent.cancel();
  token.cancel();
  EXPECT_EQ(kept_runs, 1);
  EXPECT_EQ(dropped_runs, 0);

  int late_runs = 0;
  const auto late = token.on_cancel([&] { ++late_runs; });
  EXPECT_EQ(late_runs, 1) << "a callback registered on a cancelled token runs at once";
}

TEST(CancellationToken, dropping_a_registration_waits_for_its_callback_on_another_thread) {
  CancellationToken token;
  std::atomic<bool> entered{false};
  int written = 0;
  auto registration = token.on_cancel([&] {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    written = 1;
  });
  std::thread canceller([&] { token.cancel(); });
  while (!entered) std::this_thread::yield();
  registration = {};
  EXPECT_EQ(written, 1) << "the drop returned while the callback was still running";
  canceller.join();
}

TEST(CancellationToken, cancel_and_drop_racing_leave_no_callback_running_on_freed_state) {
  // Each round races a cancel against dropping the registration and then freeing what the callback
  // writes to; the sanitizers catch a callback that outlives its registration.
  for (int round = 0; round < 300; ++round) {
    CancellationToken token;
    auto target = std::make_unique<int>(0);
    auto registration = token.on_cancel([slot = target.get()] { *slot += 1; });
    std::latch go(2);
    std::thread canceller([&] {
      go.arrive_and_wait();
      token.cancel();
    });
    go.arrive_and_wait();
    registration = {};
    EXPECT_LE(*target, 1);
    target.reset();
    canceller.join();
  }
}

TEST(CancellationToken, cancelled_completes_when_the_token_fires) {
  Runtime rt(2, 1);
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "cancelled before the wait" : "cancelled from another thread during the wait");
    CancellationToken token = CancellationToken().child_token();
    if (before) token.cancel();
    auto waiting = start_future(rt.executor(), token.cancelled());
    if (!before) {
      EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
      std::thread([&] { token.cancel(); }).join();
    }
    ASSERT_TRUE(finishes(waiting));
    waiting.get();
  }
}

TEST(CancellationToken, a_wait_that_loses_a_race_ends_and_leaves_nothing_registered) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2, 1);
  CancellationToken token;
  auto race = [](CancellationToken token) -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    // The race returns only once the losing token wait has ended too.
    const auto winner = co_await (token.cancelled() || timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  for (int round = 0; round < 50; ++round) {
    auto raced = start_future(rt.executor(), on_strand(rt.executor(), race(token)));
    ASSERT_TRUE(finishes(raced));
    EXPECT_EQ(raced.get(), 1u);
  }
  // A callback left behind would now write into a wait that no longer exists.
  token.cancel();
}

}  // namespace
}  // namespace vezadivo::core
