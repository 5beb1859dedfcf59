// Read/write lock: sharing and exclusion, arrival order, guards, cancelled waiters, threads.
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/sync/notify.hpp"
#include "vezadivo_core/sync/rw_lock.hpp"

#include "sync_test_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace vezadivo::core {
namespace {

using namespace sync_testing;
using namespace boost::asio::experimental::awaitable_operators;

// Takes the lock and holds it until `release` fires; notes who got in, in order.
asio::awaitable<void> hold(RwLock lock, bool write, std::string name, std::vector<std::string>& log,
                           std::shared_ptr<Notify> release = nullptr) {
  if (write) {
    auto guard = co_await lock.write();
    log.push_back(name);
    if (release) co_await release->notified();
  } else {
    auto guard = co_await lock.read();
    log.push_back(name);
    if (release) co_await release->notified();
  }
}

TEST(SyncRwLock, readers_share_a_writer_excludes_and_requests_are_served_in_arrival_order) {
  asio::io_context io;
  RwLock lock;
  std::vector<std::string> log;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(lock.readers(), 2u);
  EXPECT_FALSE(lock.try_write());

  // w waits for the readers; r3 arrives while w waits and queues behind it though readers hold the
  // lock; w2 queues behind r3, r4 behind w2.
  auto w = start(io, hold(lock, true, "w", log));
  auto r3 = start(io, hold(lock, false, "r3", log));
  auto w2 = start(io, hold(lock, true, "w2", log));
  auto r4 = start(io, hold(lock, false, "r4", log));
  settle(io);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(lock.waiting(), 4u);
  EXPECT_FALSE(lock.try_read()) << "a newcomer never overtakes a queued writer";

  r1 = std::nullopt;
  settle(io);
  EXPECT_TRUE(log.empty()) << "one reader still holds it";
  r2->unlock();
  settle(io);
  // Each holder lets go at its end, so the queue drains one group at a time, in order.
  EXPECT_EQ(log, (std::vector<std::string>{"w", "r3", "w2", "r4"}));
  EXPECT_TRUE(w->done && r3->done && w2->done && r4->done);
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_FALSE(lock.write_locked());
  EXPECT_TRUE(lock.try_write());
}

TEST(SyncRwLock, readers_queued_together_get_in_together_and_the_next_writer_waits_for_all_of_them) {
  asio::io_context io;
  RwLock lock;
  std::vector<std::string> log;
  auto writer = lock.try_write();
  ASSERT_TRUE(writer);
  auto release = std::make_shared<Notify>();
  auto a = start(io, hold(lock, false, "a", log, release));
  auto b = start(io, hold(lock, false, "b", log, release));
  auto w = start(io, hold(lock, true, "w", log));
  auto c = start(io, hold(lock, false, "c", log));
  settle(io);
  EXPECT_TRUE(log.empty());

  *writer = RwWriteGuard();  // moving an empty guard in releases the held one
  settle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lock.readers(), 2u);
  release->notify_waiters();
  settle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "w", "c"}));
}

TEST(SyncRwLock, a_moved_guard_releases_once_and_a_default_guard_holds_nothing) {
  RwLock lock;
  RwReadGuard empty;
  EXPECT_FALSE(empty.owns_lock());
  empty.unlock();  // nothing to release
  auto read = lock.try_read();
  ASSERT_TRUE(read);
  RwReadGuard moved = std::move(*read);
  EXPECT_FALSE(read->owns_lock());
  read = std::nullopt;
  EXPECT_EQ(lock.readers(), 1u);
  moved.unlock();
  moved.unlock();
  EXPECT_EQ(lock.readers(), 0u);

  auto write = lock.try_write();
  ASSERT_TRUE(write);
  EXPECT_FALSE(lock.try_read());
  RwWriteGuard other;
  other = std::move(*write);
  EXPECT_TRUE(lock.write_locked());
  other = RwWriteGuard();
  EXPECT_FALSE(lock.write_locked());
}

TEST(SyncRwLock, a_cancelled_waiter_takes_nothing_and_the_requests_behind_it_move_up) {
  struct Case {
    const char* name;
    bool held_for_write;  // how the lock is held while the cancelled one waits
    bool cancelled_writes;
    std::vector<std::string> after_cancel;  // who got in once it left, before the holder lets go
  };
  const Case cases[] = {
      // A writer at the head held the readers behind it out, though only readers hold the lock.
      {"writer waiting behind readers", false, true, {"behind"}},
      {"reader waiting behind a writer", true, false, {}},
      {"writer waiting behind a writer", true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RwLock lock;
    std::optional<RwReadGuard> read_holder;
    std::optional<RwWriteGuard> write_holder;
    if (c.held_for_write) {
      write_holder = lock.try_write();
    } else {
      read_holder = lock.try_read();
    }
    asio::cancellation_signal signal;
    std::vector<std::string> log;
    auto cancelled = start(io, hold(lock, c.cancelled_writes, "cancelled", log), &signal);
    auto behind = start(io, hold(lock, false, "behind", log));
    settle(io);
    EXPECT_TRUE(log.empty());
    signal.emit(asio::cancellation_type::terminal);
    settle(io);
    EXPECT_TRUE(cancelled->aborted());
    EXPECT_EQ(log, c.after_cancel);
    read_holder = std::nullopt;
    write_holder = std::nullopt;
    settle(io);
    EXPECT_EQ(log, (std::vector<std::string>{"behind"}));
    EXPECT_EQ(lock.readers(), 0u);
    EXPECT_EQ(lock.waiting(), 0u);
    EXPECT_TRUE(lock.try_write());
  }
}

TEST(SyncRwLock, a_request_that_loses_a_race_or_is_stopped_after_its_grant_leaves_the_lock_free) {
  asio::io_context io;
  RwLock lock;
  auto holder = lock.try_write();
  ASSERT_TRUE(holder);
  auto race = [](RwLock l) -> asio::awaitable<std::size_t> {
    Timer timer(co_await asio::this_coro::executor, Duration::zero());
    co_return (co_await (l.write() || timer.async_wait(asio::use_awaitable))).index();
  };
  auto raced = start(io, race(lock));
  ASSERT_TRUE(run_until(io, [&] { return raced->done; }));
  EXPECT_EQ(value_of(raced), 1u);
  EXPECT_EQ(lock.waiting(), 0u);

  // Granted in the same round as it is stopped: the guard it got goes back when the task drops it.
  asio::cancellation_signal signal;
  auto granted_then_stopped = start(io, [](RwLock l) -> asio::awaitable<void> {
    auto guard = co_await l.read();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // throws: stopped
  }(lock), &signal);
  settle(io);
  asio::post(io, [&] {
    holder = std::nullopt;
    signal.emit(asio::cancellation_type::terminal);
  });
  settle(io);
  EXPECT_TRUE(granted_then_stopped->aborted());
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_TRUE(lock.try_write());
}

// Readers check that no writer is inside; writers that nobody else is. Some give up early through a race.
asio::awaitable<void> worker(RwLock lock, int id, std::atomic<int>& readers, std::atomic<int>& writers,
                             std::atomic<int>& faults) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 150; ++i) {
    const bool write = (i + id) % 4 == 0;
    if ((i + id) % 7 == 0) {
      Timer timer(ex, Duration::zero());
      auto raced = co_await (lock.read() || timer.async_wait(asio::use_awaitable));
      if (raced.index() == 0) {
        ++readers;
        if (writers.load() != 0) ++faults;
        --readers;
      }
      continue;
    }
    if (write) {
      auto guard = co_await lock.write();
      if (++writers != 1 || readers.load() != 0) ++faults;
      co_await asio::post(ex, asio::use_awaitable);
      if (readers.load() != 0) ++faults;
      --writers;
    } else {
      auto guard = co_await lock.read();
      ++readers;
      if (writers.load() != 0) ++faults;
      co_await asio::post(ex, asio::use_awaitable);
      if (writers.load() != 0) ++faults;
      --readers;
    }
  }
}

TEST(SyncRwLock, holders_on_many_threads_never_see_a_writer_beside_anyone_and_the_lock_ends_free) {
  asio::io_context io;
  RwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> faults{0};
  for (int id = 0; id < 12; ++id) start_task(io, worker(lock, id, readers, writers, faults));
  ASSERT_TRUE(run_on_threads(io, 4));
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_FALSE(lock.write_locked());
  EXPECT_EQ(lock.waiting(), 0u);
}

}  // namespace
}  // namespace vezadivo::core
