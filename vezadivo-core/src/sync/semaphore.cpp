// FIFO counting semaphore.
#include "vezadivo_core/sync/semaphore.hpp"

#include "vezadivo_core/sync/detail/wait_list.hpp"

#include <boost/asio/this_coro.hpp>

#include <cassert>
#include <limits>
#include <mutex>
#include <utility>

namespace vezadivo::core {
namespace detail {

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  using AcquireResult = std::expected<Permit, AcquireError>;
  using Entry = Waiter<AcquireResult, std::size_t>;  // payload: the permits asked for

  explicit SemaphoreState(std::size_t n) : permits(n) {}

  std::mutex mutex;
  std::size_t permits;
  bool closed = false;
  WaitList<AcquireResult, std::size_t> waiters;

  Permit make_permit(std::size_t n) { return Permit(shared_from_this(), n); }

  // Takes n permits if nobody is ahead; answers at once for a closed semaphore.
  bool try_take_locked(std::size_t n, AcquireResult& out) {
    if (closed) {
      out = std::unexpected(AcquireError::Closed);
      return true;
    }
    if (n == 0 || (waiters.empty() && permits >= n)) {
      permits -= n;
      out = make_permit(n);
      return true;
    }
    return false;
  }

  // Serves the queue from the front while the first request fits. Completing only posts, so it
  // may run under the lock.
  void grant_locked() {
    while (Entry* head = waiters.front()) {
      const std::size_t n = head->payload;
      if (n > permits) break;
      permits -= n;
      Entry granted = std::move(*waiters.pop_front());
      std::move(granted).complete({}, make_permit(n));
    }
  }

  void give_back(std::size_t n) {
    std::lock_guard lock(mutex);
    assert(permits <= std::numeric_limits<std::size_t>::max() - n);
    permits += n;
    grant_locked();
  }

  // A waiter that leaves (cancelled or timed out) may have been what held the others back.
  void remove(WaiterId id, bool timed_out) {
    std::lock_guard lock(mutex);
    auto waiter = waiters.take(id);
    if (!waiter) return;
    if (timed_out) {
      std::move(*waiter).complete({}, std::unexpected(AcquireError::TimedOut));
    } else {
      std::move(*waiter).abort();
    }
    grant_locked();
  }
};

}  // namespace detail

namespace {

using detail::SemaphoreState;
using AcquireResult = SemaphoreState::AcquireResult;

struct AbortAcquire {
  void operator()(SemaphoreState& state, detail::WaiterId id) const { state.remove(id, false); }
};

auto arm_acquire() {
  return [](SemaphoreState& s, std::size_t& n, AcquireResult& out) { return s.try_take_locked(n, out); };
}

// Without suspending, when the answer is there already: free permits, or a closed semaphore.
bool take_now(SemaphoreState& state, std::size_t n, AcquireResult& out) {
  std::lock_guard lock(state.mutex);
  return state.try_take_locked(n, out);
}

boost::asio::awaitable<AcquireResult> acquire(std::shared_ptr<SemaphoreState> state, std::size_t n) {
  AcquireResult now;
  if (take_now(*state, n, now)) co_return now;
  auto enqueue = [](SemaphoreState& s, SemaphoreState::Entry&& w) { return s.waiters.push(std::move(w)); };
  co_return co_await detail::suspend<AcquireResult>(std::move(state), n, arm_acquire(), enqueue, AbortAcquire{});
}

boost::asio::awaitable<AcquireResult> acquire_until(std::shared_ptr<SemaphoreState> state, std::size_t n, Instant deadline) {
  // Free permits are taken even when the deadline has passed; only waiting times out.
  AcquireResult now;
  if (take_now(*state, n, now)) co_return now;
  if (deadline <= EngineClock::now()) co_return std::unexpected(AcquireError::TimedOut);
  Timer timer(co_await boost::asio::this_coro::executor, deadline);
  // The timer starts once the waiter has its place; it knows the waiter only by id, and the timer
  // dies with this frame, which cancels it.
  auto enqueue = [&timer](SemaphoreState& s, SemaphoreState::Entry&& w) {
    const detail::WaiterId id = s.waiters.push(std::move(w));
    timer.async_wait([weak = s.weak_from_this(), id](boost::system::error_code ec) {
      if (ec) return;
      if (auto locked = weak.lock()) locked->remove(id, true);
    });
    return id;
  };
  co_return co_await detail::suspend<AcquireResult>(std::move(state), n, arm_acquire(), enqueue, AbortAcquire{});
}

}  // namespace

Permit::Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
    : state_(std::move(state)), count_(count) {}

Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::forget() noexcept {
  state_.reset();
  count_ = 0;
}

void Permit::release() noexcept {
  if (state_ && count_ > 0) state_->give_back(count_);
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

std::expected<Permit, AcquireError> Semaphore::try_acquire(std::size_t n) const {
  std::lock_guard lock(state_->mutex);
  AcquireResult now;
  if (state_->try_take_locked(n, now)) return now;
  return std::unexpected(AcquireError::NoPermits);
}

boost::asio::awaitable<std::expected<Permit, AcquireError>> Semaphore::async_acquire(std::size_t n) const {
  return acquire(state_, n);
}

boost::asio::awaitable<std::expected<Permit, AcquireError>> Semaphore::async_acquire_until(Instant deadline,
                                                                                           std::size_t n) const {
  return acquire_until(state_, n, deadline);
}

boost::asio::awaitable<std::expected<Permit, AcquireError>> Semaphore::async_acquire_for(Duration timeout,
                                                                                         std::size_t n) const {
  return acquire_until(state_, n, EngineClock::now() + timeout);
}

void Semaphore::add_permits(std::size_t n) const { state_->give_back(n); }

void Semaphore::close() const {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  for (auto& waiter : state_->waiters.take_all()) {
    std::move(waiter).complete({}, std::unexpected(AcquireError::Closed));
  }
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace vezadivo::core
