// The traced task spawner: every long-running engine task starts here, inside its span, and ends
// with its cancellation token.
#pragma once

#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/log.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace vezadivo::core {

// The error a task ends with when its token fired first; its text is "cancelled". It is
// recognised by type (Error::is<CancelledError>()).
struct CancelledError {};

// The error of work that stopped because its token fired: cancellable_task's, and that of blocking
// work which watches its token, since no stop signal reaches a thread that is not waiting.
[[nodiscard]] inline Error cancelled_error() { return Error::with_payload("cancelled", CancelledError{}); }

namespace detail {
// Runs the body until it ends or the token fires, whichever comes first; true when the body ended.
// A body stopped by the token has its pending operation cancelled (terminal) and is destroyed
// before this returns. Must be awaited on a strand (the spawner's tasks are).
boost::asio::awaitable<bool> run_until_cancelled(CancellationToken token, boost::asio::awaitable<void> body);

template <class T>
boost::asio::awaitable<void> store_result(std::optional<Result<T>>& out, boost::asio::awaitable<Result<T>> task) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

// The task's own result, or an error of type CancelledError when the token fires first (also when
// it already has). A task stopped this way runs none of its own code after its current suspension
// point: the operation it waits on is aborted, the wait throws operation_aborted (for asio
// operations, through the tokens of stoppable.hpp) and the task unwinds, releasing what it holds
// before the result is returned. Await it on a strand, as the spawner's tasks are: the stop signal
// is delivered where the task runs.
template <class T>
[[nodiscard]] boost::asio::awaitable<Result<T>> cancellable_task(CancellationToken token,
                                                                 boost::asio::awaitable<Result<T>> task) {
  std::optional<Result<T>> out;
  // `out` lives in this frame, which waits for the body to be gone before it reads `out` or ends.
  const bool ended = co_await detail::run_until_cancelled(std::move(token), detail::store_result(out, std::move(task)));
  if (ended && out) co_return std::move(*out);
  co_return std::unexpected(cancelled_error());
}

// Lets a caller wait for a spawned task to end. Dropping it neither stops nor waits for the task.
class TaskHandle {
 public:
  // Completes once the task has ended and written its end event (at once if it already has).
  // A task destroyed with the runtime never completes it.
  [[nodiscard]] boost::asio::awaitable<void> wait() const { return done_.cancelled(); }

 private:
  friend TaskHandle spawn_traced_task(const boost::asio::any_io_executor&, Span, std::optional<CancellationToken>,
                                      boost::asio::awaitable<Result<void>>);
  TaskHandle() = default;
  CancellationToken done_;  // fired when the task ends; used as a one-shot latch
};

// Starts the task on its own strand of the executor, inside the span (which the task owns until it
// ends), and logs its life under the target "vezadivo_core::spawn_utils": "started", "still running"
// every 5 s (first at once, missed beats caught up), then "finished", "task cancelled" (DEBUG) or
// "finished with error: " and the error chain (ERROR). With a token the task runs as
// cancellable_task. A task that throws ends without an end event.
TaskHandle spawn_traced_task(const boost::asio::any_io_executor& executor, Span span,
                             std::optional<CancellationToken> token, boost::asio::awaitable<Result<void>> task);

}  // namespace vezadivo::core
