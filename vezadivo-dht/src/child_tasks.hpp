// The coroutines a DHT activity or lookup starts beside itself: each runs on the owner's strand
// under a token of the set; when the owner ends, the set stops them all, and stop_all() also waits
// for them to unwind, so none outlives its owner.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_core/sync/channel.hpp"

namespace vezadivo::dht {

class ChildTasks {
 public:
  ChildTasks(boost::asio::any_io_executor executor, core::CancellationToken stop)
      : executor_(std::move(executor)), stop_(std::move(stop)) {
    auto [tx, rx] = core::unbounded_channel<std::monostate>();
    ended_tx_.emplace(std::move(tx));
    ended_rx_.emplace(std::move(rx));
  }
  ChildTasks(const ChildTasks&) = delete;
  ChildTasks& operator=(const ChildTasks&) = delete;
  // Reached without stop_all() only when the task's frame is destroyed outright.
  ~ChildTasks() { stop_.cancel(); }

  void start(boost::asio::awaitable<Result<void>> child) {
    start(std::move(child), [](Result<void>) {});
  }

  // `on_end` gets the child's result (an exception counts as nothing to report).
  template <class OnEnd>
  void start(boost::asio::awaitable<Result<void>> child, OnEnd on_end) {
    boost::asio::co_spawn(executor_, core::cancellable_task(stop_, std::move(child)),
                          [ended = *ended_tx_, on_end = std::move(on_end)](const std::exception_ptr& thrown,
                                                                           Result<void> result) mutable {
                            if (!thrown) on_end(std::move(result));
                            (void)ended.send(std::monostate{});
                          });
    ++running_;
  }

  [[nodiscard]] std::size_t running() const { return running_; }

  // Takes finished children out of the count.
  void reap() {
    while (running_ > 0 && ended_rx_->try_receive()) --running_;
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
  core::CancellationToken stop_;
  std::optional<core::UnboundedSender<std::monostate>> ended_tx_;
  std::optional<core::Receiver<std::monostate>> ended_rx_;
  std::size_t running_ = 0;
};

}  // namespace vezadivo::dht
