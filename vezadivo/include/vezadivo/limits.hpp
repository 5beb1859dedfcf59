// Byte-rate limits for requests and uploads: a lock-free cell-rate limiter per direction, in slots
// that can be replaced while waits are in progress.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>

#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"

namespace vezadivo {

// The root payload of the error a limiter gives for a request larger than its burst.
struct InsufficientCapacity {
  std::uint32_t capacity = 0;  // the burst in bytes (the rate)
};

// One limiter: the generic cell rate algorithm (virtual scheduling), one cell per byte, a burst of
// one second's worth of bytes.
class RateLimiter {
 public:
  explicit RateLimiter(std::uint32_t rate_bytes_per_second);

  struct Admitted {};
  struct NotUntil {
    core::Instant instant;
  };
  // Admits `bytes` (>= 1) now, or says when to try again, or that it never can.
  [[nodiscard]] std::variant<Admitted, NotUntil, InsufficientCapacity> try_admit(std::uint32_t bytes);

  [[nodiscard]] std::uint64_t emission_interval_ns() const { return emission_interval_ns_; }
  [[nodiscard]] std::uint64_t tolerance_ns() const { return tolerance_ns_; }
  [[nodiscard]] std::uint32_t burst() const { return burst_; }

 private:
  std::uint64_t emission_interval_ns_;
  std::uint64_t tolerance_ns_;
  std::uint32_t burst_;
  core::Instant start_;
  std::atomic<std::uint64_t> theoretical_arrival_ns_{0};
};

// Absent (null) means unlimited.
using RateLimit = std::shared_ptr<RateLimiter>;

// 0: unlimited.
[[nodiscard]] RateLimit make_rate_limiter(std::uint32_t rate_bytes_per_second);

// A slot whose limiter can be replaced at any time; a wait keeps the limiter it started with.
// Guarded by a mutex held only to copy or swap the pointer: libstdc++ 12's atomic<shared_ptr> load
// releases its internal lock with relaxed order, which races with a concurrent store.
class RateLimitSlot {
 public:
  RateLimitSlot() = default;
  explicit RateLimitSlot(RateLimit limit) : limit_(std::move(limit)) {}
  [[nodiscard]] RateLimit load() const {
    std::lock_guard lock(mutex_);
    return limit_;
  }
  void store(RateLimit limit) {
    {
      std::lock_guard lock(mutex_);
      limit_.swap(limit);
    }
    // `limit` now holds the replaced limiter: released on return, outside the lock.
  }

 private:
  mutable std::mutex mutex_;
  RateLimit limit_;
};

struct TransferLimits {
  RateLimitSlot download;
  RateLimitSlot upload;
};

[[nodiscard]] std::unique_ptr<TransferLimits> make_transfer_limits(std::uint32_t download_rate,
                                                                   std::uint32_t upload_rate);
void set_download_limit(TransferLimits& limits, std::uint32_t rate_bytes_per_second);
void set_upload_limit(TransferLimits& limits, std::uint32_t rate_bytes_per_second);

// Waits until the slot's limiter admits `bytes`; at once when the slot is empty. Sleeps on timers
// of `timer_executor` (the runtime's rate-limit timer thread). A count above the burst is admitted
// in burst-sized parts, so a rate below one chunk per second slows a transfer instead of stopping it.
// Cancelled while sleeping, it ends at once by throwing operation_aborted, as any awaited operation.
[[nodiscard]] boost::asio::awaitable<Result<void>> rate_limit_wait(const RateLimitSlot& slot, std::uint32_t bytes,
                                                                   boost::asio::any_io_executor timer_executor);
[[nodiscard]] boost::asio::awaitable<Result<void>> wait_download_limit(const TransferLimits& limits,
                                                                       std::uint32_t bytes,
                                                                       boost::asio::any_io_executor timer_executor);
[[nodiscard]] boost::asio::awaitable<Result<void>> wait_upload_limit(const TransferLimits& limits, std::uint32_t bytes,
                                                                     boost::asio::any_io_executor timer_executor);

}  // namespace vezadivo
