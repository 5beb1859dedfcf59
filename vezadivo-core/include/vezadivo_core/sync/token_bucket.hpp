// A token bucket for pacing: a capacity, a start fill, and a fixed number of tokens added every
// period. Waiters are not queued fairly: one woken by a refill competes with new callers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"

namespace vezadivo::core {

class TokenBucket {
 public:
  // Fails with "refill amount cannot be zero" for a refill of 0 (it would never refill).
  [[nodiscard]] static Result<std::shared_ptr<TokenBucket>> create(std::uint64_t capacity, std::uint64_t initial,
                                                                   std::uint64_t refill, Duration period);

  // Takes one token, waiting on the engine clock while none is left.
  [[nodiscard]] boost::asio::awaitable<void> acquire();

  // Takes one token if there is one now.
  [[nodiscard]] bool try_acquire();

  // Tokens there now (after the refills due so far).
  [[nodiscard]] std::uint64_t available();

  [[nodiscard]] std::uint64_t capacity() const { return capacity_; }
  [[nodiscard]] std::uint64_t refill() const { return refill_; }
  [[nodiscard]] Duration period() const { return period_; }

  TokenBucket(std::uint64_t capacity, std::uint64_t initial, std::uint64_t refill, Duration period);

 private:
  // Adds the refills due since the last one; under the lock.
  void refill_locked(Instant now);

  const std::uint64_t capacity_;
  const std::uint64_t refill_;
  const Duration period_;
  std::mutex mutex_;
  std::uint64_t tokens_;
  Instant last_refill_;
};

}  // namespace vezadivo::core
