// Multi-producer, single-consumer channels: bounded (a full channel makes senders wait, in arrival
// order) and unbounded (sending never waits).
#pragma once

#include "vezadivo_core/sync/detail/wait_list.hpp"
#include "vezadivo_core/sync/receive_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vezadivo::core {

// The receiver is gone or closed the channel: the value comes back to the sender.
template <class T>
struct SendError {
  T value;
};

enum class TrySendFailure { Full, Closed };

template <class T>
struct TrySendError {
  TrySendFailure reason;
  T value;
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool open = true;  // false once the receiver closed the channel or went away
  WaitList<std::monostate> receivers;
  // A waiting sender carries its value; its result is the value handed back when the channel closes.
  WaitList<std::optional<T>, T> senders_waiting;
  // Senders waiting for the receiver to go away.
  WaitList<std::monostate> close_watchers;
  // Set by the receiver's first receive, so that a lazy producer starts only once someone reads.
  bool demanded = false;
  WaitList<std::monostate> demand_watchers;

  enum class Push { Done, Full, Closed };

  // Queues the value unless the channel is closed or full (a waiting sender counts as full: no overtaking).
  Push try_push_locked(T& value, std::vector<Waiter<std::monostate>>& wake) {
    if (!open) return Push::Closed;
    if (!senders_waiting.empty() || queue.size() >= capacity) return Push::Full;
    queue.push_back(std::move(value));
    wake = receivers.take_all();
    return Push::Done;
  }

  // Takes the oldest value and lets the first waiting sender into the freed place.
  std::optional<T> try_pop_locked(std::optional<Waiter<std::optional<T>, T>>& admitted) {
    if (queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue.front()));
    queue.pop_front();
    if ((admitted = senders_waiting.pop_front())) queue.push_back(std::move(admitted->payload));
    return value;
  }

  [[nodiscard]] bool finished_locked() const { return queue.empty() && (senders == 0 || !open); }

  // Marks the first receive; the watchers to wake come back.
  [[nodiscard]] std::vector<Waiter<std::monostate>> demand_locked() {
    if (demanded) return {};
    demanded = true;
    return demand_watchers.take_all();
  }
};

template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  SenderBase(SenderBase&& other) noexcept = default;
  SenderBase& operator=(const SenderBase& other) {
    if (this != &other) *this = SenderBase(other);
    return *this;
  }
  SenderBase& operator=(SenderBase&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SenderBase() { release(); }

  // True once no value sent from now on can be received.
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->open;
  }

  // Completes once the receiver is gone or closed the channel (at once if it already is), so a
  // producer waiting on its own inputs learns that nobody reads any more.
  [[nodiscard]] boost::asio::awaitable<void> closed() const { return closed_wait(state_); }

  // Completes once the receiver has first asked for a value (try_receive or async_receive), or is
  // gone or closed the channel, so a producer can hold back its work until somebody reads.
  [[nodiscard]] boost::asio::awaitable<void> demanded() const { return demanded_wait(state_); }

 protected:
  explicit SenderBase(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}

  std::expected<void, TrySendError<T>> try_send_impl(T value) const {
    std::vector<Waiter<std::monostate>> wake;
    typename ChannelState<T>::Push result;
    {
      std::lock_guard lock(state_->mutex);
      result = state_->try_push_locked(value, wake);
    }
    wake_all(wake);
    switch (result) {
      case ChannelState<T>::Push::Done:
        return {};
      case ChannelState<T>::Push::Full:
        return std::unexpected(TrySendError<T>{TrySendFailure::Full, std::move(value)});
      case ChannelState<T>::Push::Closed:
        break;
    }
    return std::unexpected(TrySendError<T>{TrySendFailure::Closed, std::move(value)});
  }

  std::shared_ptr<ChannelState<T>> state_;

 private:
  static boost::asio::awaitable<void> closed_wait(std::shared_ptr<ChannelState<T>> state) {
    using State = ChannelState<T>;
    auto arm = [](State& s, std::monostate&, std::monostate&) { return !s.open; };
    auto enqueue = [](State& s, Waiter<std::monostate>&& w) { return s.close_watchers.push(std::move(w)); };
    co_await suspend<std::monostate>(std::move(state), std::monostate{}, arm, enqueue,
                                     AbortIn<&State::close_watchers>{});
  }

  static boost::asio::awaitable<void> demanded_wait(std::shared_ptr<ChannelState<T>> state) {
    using State = ChannelState<T>;
    auto arm = [](State& s, std::monostate&, std::monostate&) { return s.demanded || !s.open; };
    auto enqueue = [](State& s, Waiter<std::monostate>&& w) { return s.demand_watchers.push(std::move(w)); };
    co_await suspend<std::monostate>(std::move(state), std::monostate{}, arm, enqueue,
                                     AbortIn<&State::demand_watchers>{});
  }

  void release() {
    if (!state_) return;
    std::vector<Waiter<std::monostate>> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake = state_->receivers.take_all();
    }
    wake_all(wake);
    state_.reset();
  }
};

}  // namespace detail

template <class T>
class Receiver;

// Sending end of a bounded channel. Copies are further senders of the same channel; the channel
// closes for the receiver when the last one is gone.
template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  // Waits while the channel is full; senders get in in the order they started waiting. Fails, handing
  // the value back, when the receiver is gone or closed the channel, also while waiting. Cancelled
  // while waiting, the value is dropped with the operation, unless it got its place just before.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, SendError<T>>> async_send(T value) const {
    return send_loop(this->state_, std::move(value));
  }

  // Queues the value if there is room now; else hands it back with the reason.
  [[nodiscard]] std::expected<void, TrySendError<T>> try_send(T value) const {
    return this->try_send_impl(std::move(value));
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  using State = detail::ChannelState<T>;
  explicit Sender(std::shared_ptr<State> state) : detail::SenderBase<T>(std::move(state)) {}

  static boost::asio::awaitable<std::expected<void, SendError<T>>> send_loop(std::shared_ptr<State> state, T value) {
    std::vector<detail::Waiter<std::monostate>> wake;
    typename State::Push pushed;
    {
      std::lock_guard lock(state->mutex);
      pushed = state->try_push_locked(value, wake);
    }
    detail::wake_all(wake);
    if (pushed == State::Push::Done) co_return std::expected<void, SendError<T>>{};
    if (pushed == State::Push::Closed) co_return std::unexpected(SendError<T>{std::move(value)});

    // Full: the value waits in the queue of senders until the receiver makes room for it.
    auto arm = [](State& s, T& v, std::optional<T>& refused) {
      if (!s.open) {
        refused.emplace(std::move(v));
        return true;
      }
      if (s.senders_waiting.empty() && s.queue.size() < s.capacity) {
        s.queue.push_back(std::move(v));
        // The receiver may have emptied the queue and started waiting since the first try.
        // Completing only posts, so it is fine under the lock.
        detail::wake_all(s.receivers.take_all());
        return true;
      }
      return false;
    };
    auto enqueue = [](State& s, detail::Waiter<std::optional<T>, T>&& w) {
      return s.senders_waiting.push(std::move(w));
    };
    std::optional<T> refused = co_await detail::suspend<std::optional<T>>(
        std::move(state), std::move(value), arm, enqueue, detail::AbortIn<&State::senders_waiting>{});
    if (refused) co_return std::unexpected(SendError<T>{std::move(*refused)});
    co_return std::expected<void, SendError<T>>{};
  }
};

// Sending end of an unbounded channel. Copies are further senders of the same channel.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  // Queues the value; fails, handing it back, when the receiver is gone or closed the channel.
  [[nodiscard]] std::expected<void, SendError<T>> send(T value) const {
    auto sent = this->try_send_impl(std::move(value));
    if (sent) return {};
    return std::unexpected(SendError<T>{std::move(sent.error().value)});
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state)
      : detail::SenderBase<T>(std::move(state)) {}
};

// The single receiving end. Dropping it closes the channel and drops what is still queued.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value in sending order; nullopt once the channel is closed (all senders gone, or
  // closed here) and everything queued before has been received. Cancelled while waiting, it takes
  // nothing: a value sent meanwhile stays queued for the next receive.
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> async_receive() const { return receive_loop(state_); }

  [[nodiscard]] std::expected<T, ReceiveError> try_receive() const {
    std::optional<detail::Waiter<std::optional<T>, T>> admitted;
    std::optional<T> value;
    bool finished = false;
    std::vector<detail::Waiter<std::monostate>> demand;
    {
      std::lock_guard lock(state_->mutex);
      demand = state_->demand_locked();
      value = state_->try_pop_locked(admitted);
      finished = !value && state_->finished_locked();
    }
    detail::wake_all(demand);
    if (admitted) std::move(*admitted).complete({}, std::nullopt);
    if (value) return std::move(*value);
    return std::unexpected(finished ? ReceiveError::Closed : ReceiveError::Empty);
  }

  // Values queued now, not counting senders still waiting for room.
  [[nodiscard]] std::size_t len() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Refuses further sends (waiting senders get their values back); what is queued can still be received.
  void close() const {
    std::vector<detail::Waiter<std::optional<T>, T>> refused;
    std::vector<detail::Waiter<std::monostate>> wake;
    std::vector<detail::Waiter<std::monostate>> watchers;
    std::vector<detail::Waiter<std::monostate>> demand_watchers;
    {
      std::lock_guard lock(state_->mutex);
      state_->open = false;
      refused = state_->senders_waiting.take_all();
      wake = state_->receivers.take_all();
      watchers = state_->close_watchers.take_all();
      demand_watchers = state_->demand_watchers.take_all();
    }
    for (auto& w : refused) {
      std::optional<T> value(std::move(w.payload));
      std::move(w).complete({}, std::move(value));
    }
    detail::wake_all(wake);
    detail::wake_all(watchers);
    detail::wake_all(demand_watchers);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  using State = detail::ChannelState<T>;

  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    close();
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  static boost::asio::awaitable<std::optional<T>> receive_loop(std::shared_ptr<State> state) {
    for (;;) {
      std::optional<detail::Waiter<std::optional<T>, T>> admitted;
      std::optional<T> value;
      bool finished = false;
      std::vector<detail::Waiter<std::monostate>> demand;
      {
        std::lock_guard lock(state->mutex);
        demand = state->demand_locked();
        value = state->try_pop_locked(admitted);
        finished = !value && state->finished_locked();
      }
      detail::wake_all(demand);
      if (admitted) std::move(*admitted).complete({}, std::nullopt);
      if (value || finished) co_return value;

      auto arm = [](State& s, std::monostate&, std::monostate&) { return !s.queue.empty() || s.finished_locked(); };
      auto enqueue = [](State& s, detail::Waiter<std::monostate>&& w) { return s.receivers.push(std::move(w)); };
      co_await detail::suspend<std::monostate>(state, std::monostate{}, arm, enqueue,
                                               detail::AbortIn<&State::receivers>{});
    }
  }

  std::shared_ptr<State> state_;
};

// A bounded channel holding at most `capacity` (at least 1) values.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  assert(capacity > 0);
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace vezadivo::core
