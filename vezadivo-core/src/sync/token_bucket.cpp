// Token bucket: refilled lazily from the engine clock whenever someone looks, so it needs no timer
// of its own; a waiter sleeps until the next refill is due.
#include "vezadivo_core/sync/token_bucket.hpp"

#include <algorithm>
#include <utility>

namespace vezadivo::core {

Result<std::shared_ptr<TokenBucket>> TokenBucket::create(std::uint64_t capacity, std::uint64_t initial,
                                                         std::uint64_t refill, Duration period) {
  if (refill == 0) return fail("refill amount cannot be zero");
  if (period <= Duration::zero()) return fail("refill period must be positive");
  return std::make_shared<TokenBucket>(capacity, initial, refill, period);
}

TokenBucket::TokenBucket(std::uint64_t capacity, std::uint64_t initial, std::uint64_t refill, Duration period)
    : capacity_(capacity),
      refill_(refill),
      period_(period),
      tokens_(std::min(initial, capacity)),
      last_refill_(EngineClock::now()) {}

void TokenBucket::refill_locked(Instant now) {
  if (now <= last_refill_) return;
  const auto periods = (now - last_refill_) / period_;
  if (periods <= 0) return;
  // Only whole periods count; the schedule stays on the grid that started at creation.
  last_refill_ += periods * period_;
  const std::uint64_t room = capacity_ - tokens_;
  const auto whole = static_cast<std::uint64_t>(periods);
  // room / refill_ bounds the product below, so it cannot overflow.
  tokens_ = whole > room / refill_ ? capacity_ : std::min(capacity_, tokens_ + whole * refill_);
}

bool TokenBucket::try_acquire() {
  std::lock_guard lock(mutex_);
  refill_locked(EngineClock::now());
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

std::uint64_t TokenBucket::available() {
  std::lock_guard lock(mutex_);
  refill_locked(EngineClock::now());
  return tokens_;
}

boost::asio::awaitable<void> TokenBucket::acquire() {
  for (;;) {
    Instant due;
    Instant now;
    {
      std::lock_guard lock(mutex_);
      now = EngineClock::now();
      refill_locked(now);
      if (tokens_ > 0) {
        --tokens_;
        co_return;
      }
      due = last_refill_ + period_;
    }
    // Others woken by the same refill may take the tokens first; then we wait for the next one.
    co_await sleep_for(due - now);
  }
}

}  // namespace vezadivo::core
