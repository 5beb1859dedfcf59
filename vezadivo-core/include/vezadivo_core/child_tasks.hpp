// The coroutines a task starts beside itself: each runs on the owner's strand under a token of the
// set; when the owner ends, the set stops them all, and stop_all() also waits for them to unwind,
// so none outlives its owner. Each child's end is reported as an Outcome, in the order they end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_core/sync/channel.hpp"

namespace vezadivo::core {

template <class Outcome = std::monostate>
class ChildTasks {
 public:
  ChildTasks(boost::asio::any_io_executor executor, CancellationToken stop)
      : executor_(std::move(executor)), stop_(std::move(stop)) {
    auto [tx, rx] = unbounded_channel<Outcome>();
    ended_tx_.emplace(std::move(tx));
    ended_rx_.emplace(std::move(rx));
  }
  ChildTasks(const ChildTasks&) = delete;
  ChildTasks& operator=(const ChildTasks&) = delete;
  // Reached without stop_all() only when the owner's frame is destroyed outright.
  ~ChildTasks() { stop_.cancel(); }

  void start(boost::asio::awaitable<Result<void>> child) {
    start(std::move(child), [](Result<void>) {});
  }

  // `on_end` gets the child's result and answers its outcome (or nothing, for a default one). A
  // child that threw (stopped where it waited) reports a default Outcome without calling it.
  template <class T, class OnEnd>
  void start(boost::asio::awaitable<Result<T>> child, OnEnd on_end) {
    boost::asio::co_spawn(executor_, cancellable_task(stop_, std::move(child)),
                          [ended = *ended_tx_, on_end = std::move(on_end)](const std::exception_ptr& thrown,
                                                                           Result<T> result) mutable {
                            if (thrown) {
                              (void)ended.send(Outcome{});
                            } else if constexpr (std::is_void_v<std::invoke_result_t<OnEnd&, Result<T>>>) {
                              on_end(std::move(result));
                              (void)ended.send(Outcome{});
                            } else {
                              (void)ended.send(Outcome(on_end(std::move(result))));
                            }
                          });
    ++running_;
  }

  [[nodiscard]] std::size_t running() const { return running_; }

  // Takes finished children out of the count.
  void reap() {
    while (running_ > 0 && ended_rx_->try_receive()) --running_;
  }

  // The next child's outcome as it ends; none only once the channel has closed, which the set's own
  // sender prevents.
  boost::asio::awaitable<std::optional<Outcome>> next_finished() {
    auto ended = co_await ended_rx_->async_receive();
    if (ended) --running_;
    co_return ended;
  }

  // Stops every child where it waits and returns once all have unwound. An owner that is itself being
  // stopped must first shield itself (this_coro::reset_cancellation_state), or this wait is refused.
  boost::asio::awaitable<void> stop_all() {
    stop_.cancel();
    while (running_ > 0) {
      // g++ 12 mishandles a co_await inside a condition; kept as a statement of its own.
      const auto ended = co_await ended_rx_->async_receive();
      if (!ended) break;
      --running_;
    }
  }

 private:
  boost::asio::any_io_executor executor_;
  CancellationToken stop_;
  std::optional<UnboundedSender<Outcome>> ended_tx_;
  std::optional<Receiver<Outcome>> ended_rx_;
  std::size_t running_ = 0;
};

}  // namespace vezadivo::core
