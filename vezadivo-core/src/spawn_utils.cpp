// The traced task spawner and the race of a task against its cancellation token.
#include "vezadivo_core/spawn_utils.hpp"

#include "vezadivo_core/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <string_view>

namespace vezadivo::core {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "vezadivo_core::spawn_utils";
constexpr auto kProgressPeriod = std::chrono::seconds(5);

// Beats until cancelled. The schedule is fixed from the first beat (due at once), so after a stall
// the timer is already due and beats come back to back until they have caught up.
asio::awaitable<void> progress_beats(Span span) {
  Timer timer(co_await asio::this_coro::executor);
  Instant due = EngineClock::now();
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    VEZADIVO_EVENT(span, Level::Trace, kTarget, "still running");
    due += kProgressPeriod;
  }
}

// The group of heartbeat and task ends when the task ends; the heartbeat ending (it only can by a
// fault) never cancels the task.
struct UntilTaskEnds {
  asio::cancellation_type_t operator()(const std::exception_ptr&) const noexcept {
    return asio::cancellation_type::none;
  }
  asio::cancellation_type_t operator()(const std::exception_ptr&, const Result<void>&) const noexcept {
    return asio::cancellation_type::all;
  }
};

asio::awaitable<void> run_traced(Span span, std::optional<CancellationToken> token, asio::awaitable<Result<void>> task,
                                 CancellationToken done) {
  VEZADIVO_EVENT(span, Level::Trace, kTarget, "started");
  const auto strand = co_await asio::this_coro::executor;
  auto body = token ? cancellable_task(std::move(*token), std::move(task)) : std::move(task);
  token.reset();
  // The heartbeat runs beside the task, not against it; both branches are gone before the group
  // completes, so the end event follows every beat and the task's released resources.
  [[maybe_unused]] auto [order, beats_fault, task_fault, result] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(strand, progress_beats(span), asio::deferred),
                                                       asio::co_spawn(strand, std::move(body), asio::deferred))
          .async_wait(UntilTaskEnds{}, asio::use_awaitable);
  if (!task_fault) {
    if (result) {
      VEZADIVO_EVENT(span, Level::Trace, kTarget, "finished");
    } else if (result.error().is<CancelledError>()) {
      VEZADIVO_EVENT(span, Level::Debug, kTarget, "task cancelled");
    } else {
      VEZADIVO_EVENT(span, Level::Error, kTarget, "finished with error: " + result.error().chain_text());
    }
  }
  done.cancel();
}

// Callers inside a task hand us their own strand; a new task gets a strand of its own on the
// underlying executor, not one nested in the caller's (which would serialise it with the caller).
asio::any_io_executor unwrap_strands(asio::any_io_executor executor) {
  for (;;) {
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
      executor = strand->get_inner_executor();
    } else if (const auto* io_strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
      executor = io_strand->get_inner_executor();
    } else {
      return executor;
    }
  }
}

}  // namespace

namespace detail {

asio::awaitable<bool> run_until_cancelled(CancellationToken token, asio::awaitable<void> body) {
  const auto executor = co_await asio::this_coro::executor;
  // Whichever ends first cancels the other (terminal, through the slot each branch is spawned with)
  // and the group waits for both, so a stopped body has unwound before we return.
  auto [order, token_fault, body_fault] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, token.cancelled(), asio::deferred),
                                                       asio::co_spawn(executor, std::move(body), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    // The token wait only fails when we ourselves were cancelled from outside.
    if (token_fault) std::rethrow_exception(token_fault);
    co_return false;
  }
  if (body_fault) std::rethrow_exception(body_fault);
  co_return true;
}

}  // namespace detail

TaskHandle spawn_traced_task(const asio::any_io_executor& executor, Span span, std::optional<CancellationToken> token,
                             asio::awaitable<Result<void>> task) {
  TaskHandle handle;
  // A strand per task: the cancellation signals of its branches are emitted where the task runs.
  asio::co_spawn(asio::make_strand(unwrap_strands(executor)),
                 run_traced(std::move(span), std::move(token), std::move(task), handle.done_), asio::detached);
  return handle;
}

}  // namespace vezadivo::core
