// A read/write lock for coroutines: many readers or one writer, granted in arrival order.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace vezadivo::core {

namespace detail {
struct RwLockState;
}

// Shared access held; released when destroyed or by unlock(). A default guard holds nothing.
class RwReadGuard {
 public:
  RwReadGuard() = default;
  RwReadGuard(RwReadGuard&& other) noexcept = default;
  RwReadGuard& operator=(RwReadGuard&& other) noexcept;
  RwReadGuard(const RwReadGuard&) = delete;
  RwReadGuard& operator=(const RwReadGuard&) = delete;
  ~RwReadGuard() { unlock(); }

  [[nodiscard]] bool owns_lock() const { return state_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }
  void unlock() noexcept;

 private:
  friend struct detail::RwLockState;
  explicit RwReadGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::RwLockState> state_;
};

// Exclusive access held; released when destroyed or by unlock(). A default guard holds nothing.
class RwWriteGuard {
 public:
  RwWriteGuard() = default;
  RwWriteGuard(RwWriteGuard&& other) noexcept = default;
  RwWriteGuard& operator=(RwWriteGuard&& other) noexcept;
  RwWriteGuard(const RwWriteGuard&) = delete;
  RwWriteGuard& operator=(const RwWriteGuard&) = delete;
  ~RwWriteGuard() { unlock(); }

  [[nodiscard]] bool owns_lock() const { return state_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }
  void unlock() noexcept;

 private:
  friend struct detail::RwLockState;
  explicit RwWriteGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::RwLockState> state_;
};

// A handle: copies refer to the same lock, and guards keep it alive. A waiting task is suspended,
// no thread blocks. Requests are served strictly in arrival order: a reader that comes while a
// writer waits queues behind it, so a steady stream of readers never starves a writer; readers
// queued one after another are let in together.
class RwLock {
 public:
  RwLock();

  // Cancelled while waiting, a request takes nothing and leaves the queue, so those behind it
  // move up; the coroutine sees operation_aborted. A guard granted to a coroutine that was stopped
  // before it resumed is dropped, which releases it.
  [[nodiscard]] boost::asio::awaitable<RwReadGuard> read() const;
  [[nodiscard]] boost::asio::awaitable<RwWriteGuard> write() const;

  // Without waiting; nothing when the request would have to queue.
  [[nodiscard]] std::optional<RwReadGuard> try_read() const;
  [[nodiscard]] std::optional<RwWriteGuard> try_write() const;

  // For tests and diagnostics: a snapshot that may be stale at once.
  [[nodiscard]] std::size_t readers() const;
  [[nodiscard]] bool write_locked() const;
  [[nodiscard]] std::size_t waiting() const;

 private:
  std::shared_ptr<detail::RwLockState> state_;
};

}  // namespace vezadivo::core
