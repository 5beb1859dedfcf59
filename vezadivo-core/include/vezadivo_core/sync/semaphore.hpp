// A counting semaphore that grants permits strictly in the order they were asked for.
#pragma once

#include "vezadivo_core/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>

namespace vezadivo::core {

// NoPermits: not enough free now, or others are already waiting (only try_acquire). Closed: the
// semaphore was closed. TimedOut: the deadline passed first.
enum class AcquireError { NoPermits, Closed, TimedOut };

namespace detail {
struct SemaphoreState;
}

// Permits held; they go back to the semaphore when this is destroyed, unless forgotten.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  [[nodiscard]] std::size_t count() const { return count_; }

  // Spends the permits for good: the semaphore has that many fewer from now on.
  void forget() noexcept;

 private:
  friend struct detail::SemaphoreState;
  Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count);
  void release() noexcept;

  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

// A handle: copies refer to the same semaphore, and permits keep it alive.
// A request for n permits waits until n are free and every earlier request has been served; a
// newcomer never overtakes a waiter, even when it asks for fewer.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  [[nodiscard]] std::expected<Permit, AcquireError> try_acquire(std::size_t n = 1) const;

  // Fails only with Closed (also when closed while waiting). Cancelled while waiting, it takes nothing
  // and leaves its place in the queue, so the requests behind it move up.
  [[nodiscard]] boost::asio::awaitable<std::expected<Permit, AcquireError>> async_acquire(std::size_t n = 1) const;

  // As async_acquire, or TimedOut once the engine clock reaches the deadline.
  [[nodiscard]] boost::asio::awaitable<std::expected<Permit, AcquireError>> async_acquire_until(
      Instant deadline, std::size_t n = 1) const;
  [[nodiscard]] boost::asio::awaitable<std::expected<Permit, AcquireError>> async_acquire_for(
      Duration timeout, std::size_t n = 1) const;

  void add_permits(std::size_t n) const;

  // Fails every waiting and later acquire with Closed. Permits already held stay valid.
  void close() const;

  [[nodiscard]] bool is_closed() const;
  [[nodiscard]] std::size_t available_permits() const;
  // Requests queued for permits now.
  [[nodiscard]] std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace vezadivo::core
