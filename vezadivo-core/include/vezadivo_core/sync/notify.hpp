// Wakes the tasks waiting at the moment of notification; stores nothing for later waiters.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace vezadivo::core {

namespace detail {
struct NotifyState;
}

// A handle: copies refer to the same notification.
class Notify {
 public:
  Notify();

  // Wakes everything registered by notified() before this call; nothing after it.
  void notify_waiters() const;

  // Registers now, at the call, not at co_await: create it, then check the condition, then await it,
  // and a notification between the check and the wait is not lost. Cancellation ends the wait with
  // operation_aborted.
  [[nodiscard]] boost::asio::awaitable<void> notified() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace vezadivo::core
