// Byte-rate limits: lock-free admission on one atomic word, sleeps on the rate-limit timer thread.
#include "vezadivo/limits.hpp"

#include "vezadivo_core/stoppable.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace vezadivo {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kSecondNs = 1'000'000'000;

// 0 means unlimited and is turned into "no limiter" before this point; never divide by it.
std::uint32_t nonzero(std::uint32_t rate) { return std::max<std::uint32_t>(rate, 1); }

// Above 1e9 B/s a byte costs less than a nanosecond; 1 ns is as fine as the clock goes.
std::uint64_t emission_interval_for(std::uint32_t rate) { return std::max<std::uint64_t>(kSecondNs / rate, 1); }

Error insufficient_capacity_error(InsufficientCapacity capacity) {
  return Error::with_payload(
      "insufficient capacity: at most " + std::to_string(capacity.capacity) + " bytes can be admitted at once",
      capacity);
}

}  // namespace

RateLimiter::RateLimiter(std::uint32_t rate_bytes_per_second)
    : emission_interval_ns_(emission_interval_for(nonzero(rate_bytes_per_second))),
      tolerance_ns_(emission_interval_ns_ * (nonzero(rate_bytes_per_second) - 1)),
      burst_(nonzero(rate_bytes_per_second)),
      start_(core::EngineClock::now()) {}

std::variant<RateLimiter::Admitted, RateLimiter::NotUntil, InsufficientCapacity> RateLimiter::try_admit(
    std::uint32_t bytes) {
  if (bytes == 0) return Admitted{};
  const auto since_start = std::chrono::duration_cast<std::chrono::nanoseconds>(core::EngineClock::now() - start_);
  const std::uint64_t t0 = since_start.count() < 0 ? 0 : static_cast<std::uint64_t>(since_start.count());
  const std::uint64_t weight = emission_interval_ns_ * (bytes - 1);
  if (weight > tolerance_ns_) {
    return InsufficientCapacity{static_cast<std::uint32_t>(tolerance_ns_ / emission_interval_ns_ + 1)};
  }
  // The word is the limiter's whole state and publishes nothing else, so relaxed order suffices.
  std::uint64_t tat = theoretical_arrival_ns_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t base = tat == 0 ? t0 : tat;
    const std::uint64_t reach = base + weight;
    const std::uint64_t earliest = reach > tolerance_ns_ ? reach - tolerance_ns_ : 0;
    if (t0 < earliest) {
      return NotUntil{start_ + std::chrono::duration_cast<core::Duration>(std::chrono::nanoseconds(earliest))};
    }
    const std::uint64_t next = std::max(base, t0) + weight + emission_interval_ns_;
    // On failure `tat` holds the value another waiter stored; decide again against it.
    if (theoretical_arrival_ns_.compare_exchange_weak(tat, next, std::memory_order_relaxed)) return Admitted{};
  }
}

RateLimit make_rate_limiter(std::uint32_t rate_bytes_per_second) {
  if (rate_bytes_per_second == 0) return nullptr;
  return std::make_shared<RateLimiter>(rate_bytes_per_second);
}

std::unique_ptr<TransferLimits> make_transfer_limits(std::uint32_t download_rate, std::uint32_t upload_rate) {
  auto limits = std::make_unique<TransferLimits>();
  limits->download.store(make_rate_limiter(download_rate));
  limits->upload.store(make_rate_limiter(upload_rate));
  return limits;
}

void set_download_limit(TransferLimits& limits, std::uint32_t rate_bytes_per_second) {
  limits.download.store(make_rate_limiter(rate_bytes_per_second));
}

void set_upload_limit(TransferLimits& limits, std::uint32_t rate_bytes_per_second) {
  limits.upload.store(make_rate_limiter(rate_bytes_per_second));
}

asio::awaitable<Result<void>> rate_limit_wait(const RateLimitSlot& slot, std::uint32_t bytes,
                                              asio::any_io_executor timer_executor) {
  // Held to the end: a replacement of the slot meanwhile applies to later waits only.
  const RateLimit limiter = slot.load();
  if (!limiter) co_return Result<void>{};
  std::optional<core::Timer> timer;  // made at the first sleep; most waits never sleep
  std::uint32_t left = bytes;
  while (left > 0) {
    const std::uint32_t part = std::min(left, limiter->burst());
    for (;;) {
      const auto verdict = limiter->try_admit(part);
      if (std::holds_alternative<RateLimiter::Admitted>(verdict)) break;
      if (const auto* never = std::get_if<InsufficientCapacity>(&verdict)) {
        co_return std::unexpected(insufficient_capacity_error(*never));
      }
      const core::Instant when = std::get<RateLimiter::NotUntil>(verdict).instant;
      if (when <= core::EngineClock::now()) continue;
      if (!timer) timer.emplace(timer_executor);
      timer->expires_at(when);
      // Cancelling the caller aborts this wait at once (operation_aborted is thrown).
      co_await timer->async_wait(core::use_stoppable);
    }
    left -= part;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> wait_download_limit(const TransferLimits& limits, std::uint32_t bytes,
                                                  asio::any_io_executor timer_executor) {
  return rate_limit_wait(limits.download, bytes, std::move(timer_executor));
}

asio::awaitable<Result<void>> wait_upload_limit(const TransferLimits& limits, std::uint32_t bytes,
                                                asio::any_io_executor timer_executor) {
  return rate_limit_wait(limits.upload, bytes, std::move(timer_executor));
}

}  // namespace vezadivo
