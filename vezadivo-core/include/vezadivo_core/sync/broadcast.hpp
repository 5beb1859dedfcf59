// Broadcast with lag: every receiver sees every value sent after it subscribed, unless it falls more
// than the capacity behind; then it is told once how many it missed and goes on from the oldest value kept.
#pragma once

#include "vezadivo_core/sync/detail/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vezadivo::core {

// Lagged: `missed` values were overwritten before this receiver got to them. Closed: every sender is
// gone and this receiver has seen everything. Empty (only from try_receive): nothing new yet.
enum class BroadcastFailure { Lagged, Closed, Empty };

struct BroadcastError {
  BroadcastFailure reason;
  std::uint64_t missed = 0;
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap), ring(cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::vector<std::optional<T>> ring;  // value number n sits at n % capacity while it is kept
  std::uint64_t sent = 0;              // number of the next value to send
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList<std::monostate> waiting;

  // What a receiver whose next value is number `next` gets now; nullopt when it has to wait.
  std::optional<std::expected<T, BroadcastError>> next_locked(std::uint64_t& next) {
    if (next < sent) {
      const std::uint64_t oldest = sent > capacity ? sent - capacity : 0;
      if (next < oldest) {
        const std::uint64_t missed = oldest - next;
        next = oldest;
        return std::unexpected(BroadcastError{BroadcastFailure::Lagged, missed});
      }
      return std::expected<T, BroadcastError>(*ring[next++ % capacity]);
    }
    if (senders == 0) return std::unexpected(BroadcastError{BroadcastFailure::Closed});
    return std::nullopt;
  }
};

// A receiver's position; it lives as long as the receiver or a receive still running on it.
template <class T>
struct BroadcastCursor {
  BroadcastCursor(std::shared_ptr<BroadcastState<T>> s, std::uint64_t n) : state(std::move(s)), next(n) {}
  BroadcastCursor(const BroadcastCursor&) = delete;
  BroadcastCursor& operator=(const BroadcastCursor&) = delete;
  ~BroadcastCursor() {
    std::lock_guard lock(state->mutex);
    --state->receivers;
  }

  std::shared_ptr<BroadcastState<T>> state;
  std::uint64_t next;  // guarded by state->mutex
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// Sending end. Copies are further senders; receivers see Closed once the last one is gone.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) *this = BroadcastSender(other);
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Never waits. Answers how many receivers are subscribed: each sees the value unless it lags. With
  // none, nobody ever sees it (a later receiver starts after it).
  std::size_t send(T value) const {
    std::optional<T> overwritten;
    std::vector<detail::Waiter<std::monostate>> wake;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      auto& slot = state_->ring[state_->sent % state_->capacity];
      overwritten.swap(slot);
      slot.emplace(std::move(value));
      ++state_->sent;
      receivers = state_->receivers;
      wake = state_->waiting.take_all();
    }
    detail::wake_all(wake);
    return receivers;
  }

  // A receiver that sees the values sent from now on.
  [[nodiscard]] BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::vector<detail::Waiter<std::monostate>> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake = state_->waiting.take_all();
    }
    detail::wake_all(wake);
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

  // The next value (a copy), Lagged once after falling behind, or Closed. Cancelled while waiting,
  // it moves nothing: the next receive starts where this one would have.
  [[nodiscard]] boost::asio::awaitable<std::expected<T, BroadcastError>> async_receive() const {
    return receive_loop(cursor_);
  }

  [[nodiscard]] std::expected<T, BroadcastError> try_receive() const {
    std::lock_guard lock(cursor_->state->mutex);
    if (auto result = cursor_->state->next_locked(cursor_->next)) return std::move(*result);
    return std::unexpected(BroadcastError{BroadcastFailure::Empty});
  }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
  using State = detail::BroadcastState<T>;
  using Cursor = detail::BroadcastCursor<T>;

  explicit BroadcastReceiver(std::shared_ptr<State> state) {
    std::lock_guard lock(state->mutex);
    ++state->receivers;
    const std::uint64_t next = state->sent;
    cursor_ = std::make_shared<Cursor>(std::move(state), next);
  }

  static boost::asio::awaitable<std::expected<T, BroadcastError>> receive_loop(std::shared_ptr<Cursor> cursor) {
    const std::shared_ptr<State>& state = cursor->state;
    for (;;) {
      std::optional<std::expected<T, BroadcastError>> result;
      {
        std::lock_guard lock(state->mutex);
        result = state->next_locked(cursor->next);
      }
      if (result) co_return std::move(*result);

      // The position is read again under the lock: the wait must see the same state as the check.
      auto arm = [c = cursor.get()](State& s, std::monostate&, std::monostate&) {
        return c->next < s.sent || s.senders == 0;
      };
      auto enqueue = [](State& s, detail::Waiter<std::monostate>&& w) { return s.waiting.push(std::move(w)); };
      co_await detail::suspend<std::monostate>(state, std::monostate{}, arm, enqueue,
                                               detail::AbortIn<&State::waiting>{});
    }
  }

  std::shared_ptr<Cursor> cursor_;
};

// A broadcast keeping the last `capacity` (at least 1) values, with one receiver to start with.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  assert(capacity > 0);
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastReceiver<T> receiver(state);
  return {BroadcastSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace vezadivo::core
