// A single value from one sender to one receiver; the receiver learns when the sender died without sending.
#pragma once

#include "vezadivo_core/sync/detail/wait_list.hpp"
#include "vezadivo_core/sync/receive_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vezadivo::core {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;  // until it sends or goes away
  bool receiver_alive = true;
  WaitList<std::monostate> receivers;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // Delivers the value; hands it back when the receiver is already gone. The sender is spent either way.
  [[nodiscard]] std::expected<void, T> send(T value) && {
    auto state = std::move(state_);
    std::vector<detail::Waiter<std::monostate>> wake;
    {
      std::lock_guard lock(state->mutex);
      state->sender_alive = false;
      if (!state->receiver_alive) return std::unexpected(std::move(value));
      state->value.emplace(std::move(value));
      wake = state->receivers.take_all();
    }
    detail::wake_all(wake);
    return {};
  }

  // True once the receiver is gone: a value sent now would come straight back.
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::vector<detail::Waiter<std::monostate>> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      wake = state_->receivers.take_all();
    }
    detail::wake_all(wake);
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  // The value, or nullopt when the sender went away without sending (or the value was already
  // taken). Cancelled while waiting, it leaves a value that arrives meanwhile for the next receive.
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> async_receive() const { return receive_loop(state_); }

  // Empty: nothing yet, the sender is still there. Closed: nothing will come.
  [[nodiscard]] std::expected<T, ReceiveError> try_receive() const {
    std::lock_guard lock(state_->mutex);
    if (state_->value) return take_locked(*state_);
    return std::unexpected(state_->sender_alive ? ReceiveError::Empty : ReceiveError::Closed);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  using State = detail::OneshotState<T>;
  explicit OneshotReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static T take_locked(State& state) {
    T value = std::move(*state.value);
    state.value.reset();
    return value;
  }

  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->value);
    }
    state_.reset();
  }

  static boost::asio::awaitable<std::optional<T>> receive_loop(std::shared_ptr<State> state) {
    for (;;) {
      std::optional<T> value;
      bool done = false;
      {
        std::lock_guard lock(state->mutex);
        if (state->value) value.emplace(take_locked(*state));
        done = value || !state->sender_alive;
      }
      if (done) co_return value;
      auto arm = [](State& s, std::monostate&, std::monostate&) { return s.value || !s.sender_alive; };
      auto enqueue = [](State& s, detail::Waiter<std::monostate>&& w) { return s.receivers.push(std::move(w)); };
      co_await detail::suspend<std::monostate>(state, std::monostate{}, arm, enqueue,
                                               detail::AbortIn<&State::receivers>{});
    }
  }

  std::shared_ptr<State> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vezadivo::core
