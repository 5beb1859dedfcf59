// The asynchronous runtime: worker threads for engine tasks, a blocking pool for disk and hashing
// work, and a timer thread for rate-limit waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <concepts>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vezadivo::core {

// Made by the program before the engine and handed to it; outlives every task. The destructor
// stops all three parts, joins their threads and destroys what was still pending.
class Runtime {
 public:
  // Zero picks a default: one worker per hardware thread; a blocking pool of at least four.
  explicit Runtime(std::size_t worker_threads = 0, std::size_t blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Where engine tasks run (spawn each through spawn_traced_task).
  [[nodiscard]] boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Where blocking jobs run (through run_blocking).
  [[nodiscard]] boost::asio::thread_pool::executor_type blocking_executor() { return blocking_->get_executor(); }
  // The one thread that serves rate-limit waits.
  [[nodiscard]] boost::asio::any_io_executor timer_executor() { return timer_io_.get_executor(); }
  // Threads running engine tasks.
  [[nodiscard]] std::size_t worker_count() const { return workers_.size(); }

 private:
  // An io_context whose pending work can be destroyed before the context itself.
  class Context : public boost::asio::io_context {
   public:
    using boost::asio::io_context::io_context;
    using boost::asio::io_context::shutdown;
  };

  Context io_;
  Context timer_io_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
  boost::asio::executor_work_guard<Context::executor_type> io_work_;
  boost::asio::executor_work_guard<Context::executor_type> timer_work_;
  std::vector<std::thread> workers_;
  std::thread timer_thread_;
};

namespace detail {

template <class Handler, class Job, class Value>
struct BlockingOp {
  enum Phase : int { kQueued, kRunning, kAbandoned };

  BlockingOp(Handler h, Job j)
      : work(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                 boost::asio::execution::outstanding_work.tracked)),
        slot(boost::asio::get_associated_cancellation_slot(h)),
        handler(std::move(h)),
        job(std::move(j)) {}

  boost::asio::any_io_executor work;  // the coroutine's executor, kept busy while the job is out
  boost::asio::cancellation_slot slot;
  std::atomic<int> phase{kQueued};
  std::atomic<bool> cancel_requested{false};
  std::optional<Handler> handler;
  std::optional<Job> job;  // declared last: destroyed before the handler that owns the coroutine
};

template <class Op>
void finish_blocking(const std::shared_ptr<Op>& op, std::exception_ptr fault, auto value) {
  auto executor = op->work;
  boost::asio::post(executor, [op, fault, value = std::move(value)]() mutable {
    op->slot.clear();
    if (op->cancel_requested.load() && !fault) {
      value.reset();
      fault = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    }
    auto handler = std::move(*op->handler);
    op->handler.reset();
    op->work = {};
    std::move(handler)(fault, std::move(value));
  });
}

}  // namespace detail

// Runs the job on the blocking pool and resumes the awaiting coroutine on its own executor with
// the job's result (an exception from the job is rethrown in the coroutine).
// Cancellation (asio per-operation, e.g. the task's token firing): a job still queued never runs
// and the coroutine sees operation_aborted at once; a job already running is not interrupted. The
// coroutine stays suspended until it returns, so the job may safely use references into the
// coroutine's frame, and then sees operation_aborted (the job's result is dropped).
// With g++ 12, a lambda written inside the co_await expression is destroyed twice if the coroutine
// is destroyed while suspended there (runtime shutdown); a lambda that captures anything with a
// destructor (a shared_ptr, a buffer) must be named first: `auto job = [...]{...};
// co_await run_blocking(pool, std::move(job));`. Reference captures are unaffected.
template <class F>
requires std::invocable<F&> &&(!std::is_reference_v<std::invoke_result_t<F&>>)
    [[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(
        boost::asio::thread_pool::executor_type pool, F job) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto initiation = [pool](auto handler, F job) {
    using Op = detail::BlockingOp<decltype(handler), F, Value>;
    auto op = std::make_shared<Op>(std::move(handler), std::move(job));
    if (op->slot.is_connected()) {
      op->slot.assign([weak = std::weak_ptr<Op>(op)](asio::cancellation_type_t) {
        const auto op = weak.lock();
        if (!op) return;
        op->cancel_requested.store(true);
        int expected = Op::kQueued;
        if (op->phase.compare_exchange_strong(expected, Op::kAbandoned)) {
          op->job.reset();
          detail::finish_blocking(op, nullptr, std::optional<Value>());
        }
      });
    }
    asio::post(pool, [op] {
      int expected = Op::kQueued;
      if (!op->phase.compare_exchange_strong(expected, Op::kRunning)) return;
      std::exception_ptr fault;
      std::optional<Value> value;
      try {
        if constexpr (std::is_void_v<R>) {
          (*op->job)();
          value.emplace();
        } else {
          value.emplace((*op->job)());
        }
      } catch (...) {
        fault = std::current_exception();
      }
      op->job.reset();
      detail::finish_blocking(op, fault, std::move(value));
    });
  };
  auto value =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Value>)>(
          std::move(initiation), asio::use_awaitable, std::move(job));
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace vezadivo::core
