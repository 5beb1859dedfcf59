// Notification that wakes current waiters only.
#include "vezadivo_core/sync/notify.hpp"

#include "vezadivo_core/sync/detail/wait_list.hpp"

#include <cstdint>
#include <mutex>

namespace vezadivo::core {
namespace detail {

// Wakes the waiters present at the time of a notification, using a counter in place of a stored
// permit. notified() notes the count and wait_past suspends unless it has changed since;
// notify_waiters() raises it and empties the list under one lock, then wakes outside it. A later
// waiter notes the new count, so old notifications do not release it.
struct NotifyState {
  std::mutex mutex;
  std::uint64_t notifications = 0;  // a waiter registered at count c is due once the count moves past c
  WaitList<std::monostate> waiters;
};

}  // namespace detail

namespace {

boost::asio::awaitable<void> wait_past(std::shared_ptr<detail::NotifyState> state, std::uint64_t registered) {
  using detail::NotifyState;
  auto arm = [registered](NotifyState& s, std::monostate&, std::monostate&) {
    return s.notifications != registered;
  };
  auto enqueue = [](NotifyState& s, detail::Waiter<std::monostate>&& w) { return s.waiters.push(std::move(w)); };
  co_await detail::suspend<std::monostate>(std::move(state), std::monostate{}, arm, enqueue,
                                           detail::AbortIn<&NotifyState::waiters>{});
}

}  // namespace

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_waiters() const {
  std::vector<detail::Waiter<std::monostate>> wake;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->notifications;
    wake = state_->waiters.take_all();
  }
  detail::wake_all(wake);
}

// Not a coroutine itself, so the count is taken at the call: a notification between this call and
// the co_await still ends the wait.
boost::asio::awaitable<void> Notify::notified() const {
  std::uint64_t registered = 0;
  {
    std::lock_guard lock(state_->mutex);
    registered = state_->notifications;
  }
  return wait_past(state_, registered);
}

}  // namespace vezadivo::core
