/*
 * Exercises the runtime's two thread groups, the io threads that run coroutines and the pool that
 * runs blocking jobs. Coroutines start on an io executor, hand a job to the pool through
 * run_blocking and must come back to their own strand with the result. The other tests cover the
 * awkward moments: a job that waits for io work, a caller cancelled while its job is queued or
 * running, and a runtime destroyed while tasks still wait. Promises and atomic counters shared
 * with the tasks put those moments in a fixed order.
 */
#include <gtest/gtest.h>

#include "task_test_support.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/spawn_utils.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vezadivo::core {
namespace {

namespace asio = boost::asio;
using testing::finishes;
using testing::on_strand;
using testing::start_future;

using Pool = asio::thread_pool::executor_type;

TEST(RunBlocking, hands_back_the_jobs_result_on_the_callers_executor) {
  Runtime rt(2, 2);
  // The pool is a parameter because parameters are copied into the coroutine frame, while captures
  // would stay behind in the lambda object.
  auto job_results = [](Pool pool) -> asio::awaitable<void> {
    auto strand = co_await asio::this_coro::executor;
    std::thread::id job_thread;
    EXPECT_EQ(co_await run_blocking(pool,
                                    [&] {
                                      job_thread = std::this_thread::get_id();
                                      return 42;
                                    }),
              42);
    EXPECT_NE(std::this_thread::get_id(), job_thread);
    // target() yields null unless the executor is exactly this strand type, so the check relies on
    // on_strand wrapping an any_io_executor.
    EXPECT_TRUE(strand.target<asio::strand<asio::any_io_executor>>()->running_in_this_thread());

    // A unique_ptr cannot be copied, so this result must be moved the whole way from the pool
    // thread to the caller.
    const auto owned = co_await run_blocking(pool, [] { return std::make_unique<int>(7); });
    EXPECT_EQ(*owned, 7);

    bool ran = false;
    co_await run_blocking(pool, [&] { ran = true; });
    EXPECT_TRUE(ran);

    try {
      co_await run_blocking(pool, []() -> int { throw std::runtime_error("disk gone"); });
      ADD_FAILURE() << "the job's exception was lost";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "disk gone");
    }
  };
  auto done = start_future(rt.executor(), on_strand(rt.executor(), job_results(rt.blocking_executor())));
  ASSERT_TRUE(finishes(done));
  // get() rethrows an exception stored in the future, so one that escaped the coroutine would fail
  // the test here.
  done.get();
}

TEST(RunBlocking, a_waiting_job_leaves_the_io_threads_free) {
  Runtime rt(1, 1);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto waiting = start_future(rt.executor(), run_blocking(rt.blocking_executor(), [released] {
                         // The limit turns a blocked io thread into a false result after 10 s
                         // instead of a test that hangs.
                         return released.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
                       }));
  // The only io thread must be free to run this while the job waits for it.
  asio::post(rt.executor(), [&release] { release.set_value(); });
  ASSERT_TRUE(finishes(waiting));
  EXPECT_TRUE(waiting.get());
}

TEST(RunBlocking, a_cancelled_caller_skips_a_queued_job_and_outwaits_a_running_one) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "job running" : "job queued");
    Runtime rt(2, 1);
    const Pool pool = rt.blocking_executor();
    std::promise<void> gate;
    auto gate_open = gate.get_future().share();
    std::promise<void> started;
    auto job_started = started.get_future();
    auto blocker = [gate_open] { gate_open.wait_for(std::chrono::seconds(10)); };
    if (!running) asio::post(pool, blocker);  // occupies the one pool thread, so our job queues

    struct Progress {
      std::atomic<bool> waiting{false}, job_ran{false}, resumed{false};
    };
    // Shared between the test thread, which polls it, and the coroutine, whose frame may be
    // destroyed before the test reads the flags.
    auto progress = std::make_shared<Progress>();
    auto body = [](Pool pool, std::function<void()> job,
                   std::shared_ptr<Progress> progress) -> asio::awaitable<Result<void>> {
      progress->waiting = true;
      // The job refers to `job` and `progress` in this coroutine's frame, so the frame has to stay
      // alive until a running job has returned.
      co_await run_blocking(pool, [&] {
        job();
        progress->job_ran = true;
      });
      progress->resumed = true;
      co_return Result<void>{};
    };
    std::function<void()> job = [] {};
    if (running) {
      // Reports that it is on the pool thread, then holds there until the gate opens or 10 s pass.
      job = [blocker, &started] {
        started.set_value();
        blocker();
      };
    }
    CancellationToken token;
    auto task = cancellable_task(token, body(pool, job, progress));
    auto outcome = start_future(rt.executor(), on_strand(rt.executor(), std::move(task)));
    // The token's signal reaches the task on its strand, so after `waiting` it finds the job handed over.
    while (!progress->waiting) std::this_thread::yield();
    // Without this wait the cancel could still find the job in the queue, and the running case
    // would test the queued one.
    if (running) {
      ASSERT_EQ(job_started.wait_for(testing::kPatience), std::future_status::ready);
    }
    token.cancel();
    if (running) {
      // The job may use the caller's frame, so the caller stays put until the job returns.
      EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
      gate.set_value();
    }
    // In the queued case the blocker still holds the pool thread here, so the caller has to finish
    // without waiting for the pool.
    ASSERT_TRUE(finishes(outcome));
    const auto result = outcome.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<CancelledError>());
    EXPECT_EQ(progress->job_ran.load(), running);
    EXPECT_FALSE(progress->resumed.load()) << "the caller went on after it was cancelled";
    // Frees the blocker before the runtime is destroyed. The running case has opened the gate
    // already, and a second set_value would throw.
    if (!running) gate.set_value();
  }
}

// Everything still waiting when the runtime goes is destroyed with it (sanitizers check the how).
TEST(Runtime, destruction_destroys_what_still_waits_in_each_part) {
  std::vector<std::weak_ptr<int>> held;
  auto job_ran = std::make_shared<std::atomic<bool>>(false);
  // Declared outside the block because the tasks hold a reference to it, so it has to outlive the
  // runtime.
  std::atomic<int> waiting{0};
  {
    Runtime rt(2, 1);
    // Only a weak_ptr is kept here, so the probe lives exactly as long as the coroutine frame that
    // receives the returned pointer.
    auto hold = [&held] {
      auto probe = std::make_shared<int>(0);
      held.push_back(probe);
      return probe;
    };
    auto on_timer = [](std::shared_ptr<int>, asio::steady_timer timer,
                       std::atomic<int>& waiting) -> asio::awaitable<void> {
      timer.expires_after(std::chrono::hours(1));
      // Counts just before the wait, so a total of 5 means that the five bodies have started.
      ++waiting;
      co_await timer.async_wait(asio::use_awaitable);
    };
    auto on_job = [](std::shared_ptr<int>, Pool pool, std::shared_ptr<std::atomic<bool>> job_ran,
                     std::atomic<int>& waiting) -> asio::awaitable<void> {
      auto job = [job_ran] { job_ran->store(true); };
      ++waiting;
      co_await run_blocking(pool, std::move(job));
    };
    auto traced = [](std::shared_ptr<int>, CancellationToken never,
                     std::atomic<int>& waiting) -> asio::awaitable<Result<void>> {
      ++waiting;
      co_await never.cancelled();
      co_return Result<void>{};
    };
    // Keeps the one pool thread until everything waits, then stops the pool: our job stays queued.
    asio::post(rt.blocking_executor(), [pool = rt.blocking_executor(), &waiting] {
      const auto patience = std::chrono::steady_clock::now() + testing::kPatience;
      while (waiting < 5 && std::chrono::steady_clock::now() < patience) std::this_thread::yield();
      // Called from the pool's only thread, so the queued job has no chance to start between this
      // job's end and the stop.
      pool.context().stop();
    });
    asio::co_spawn(rt.executor(), on_timer(hold(), asio::steady_timer(rt.executor()), waiting), asio::detached);
    asio::co_spawn(rt.executor(), on_timer(hold(), asio::steady_timer(rt.timer_executor()), waiting), asio::detached);
    asio::co_spawn(rt.executor(), on_job(hold(), rt.blocking_executor(), job_ran, waiting), asio::detached);
    const CancellationToken never;
    // The same body runs with a token of its own and, on the next line, without one, since both
    // forms have to be torn down.
    spawn_traced_task(rt.executor(), Span(), never, traced(hold(), never, waiting));
    spawn_traced_task(rt.executor(), Span(), std::nullopt, traced(hold(), never, waiting));
    const auto patience = std::chrono::steady_clock::now() + testing::kPatience;
    while (waiting < 5 && std::chrono::steady_clock::now() < patience) std::this_thread::yield();
    ASSERT_EQ(waiting, 5);
  }
  // A probe that is still alive would mean that a coroutine frame outlived the runtime.
  for (const auto& probe : held) EXPECT_TRUE(probe.expired());
  EXPECT_FALSE(job_ran->load());
}

}  // namespace
}  // namespace vezadivo::core
