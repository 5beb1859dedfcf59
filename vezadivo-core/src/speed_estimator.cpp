// Transfer speed over a ring of the last few progress samples.
#include "vezadivo_core/speed_estimator.hpp"

#include "vezadivo_core/saturating.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vezadivo::core {

// Turns progress samples into a speed and a time left, both measured against the oldest sample in
// a ring of window_ entries. record_transfer_sample changes the ring under mutex_, computes after
// the lock is gone and stores both results in atomics, which the getters read without locking.
// head_ marks the oldest sample and moves only once the ring is full. A window of 0 or 1 aborts
// the process.
TransferSpeedEstimator::TransferSpeedEstimator(std::size_t window_seconds) : window_(window_seconds) {
  if (window_seconds <= 1) {
    std::fprintf(stderr, "bug: TransferSpeedEstimator needs window_seconds > 1, got %zu\n", window_seconds);
    std::abort();
  }
  ring_.reserve(window_seconds);
}

void TransferSpeedEstimator::record_transfer_sample(std::uint64_t progress,
                                                    std::optional<std::uint64_t> remaining_bytes, Instant now) {
  Sample reference;
  {
    std::lock_guard lock(mutex_);
    if (ring_.empty()) {
      ring_.push_back({progress, now});
      return;
    }
    if (ring_.size() < window_) {
      reference = ring_[head_];
      ring_.push_back({progress, now});
    } else {
      // Full: the oldest sample leaves and becomes the reference; the new one takes its slot.
      reference = ring_[head_];
      ring_[head_] = {progress, now};
      head_ = (head_ + 1) % window_;
    }
  }
  const double elapsed = std::chrono::duration<double>(now - reference.at).count();
  const std::uint64_t moved = progress - reference.progress;
  // 10 MiB moved in 5 s gives 2 MiB/s; with 4 MiB remaining the estimate is then 2000 ms.
  const double speed = static_cast<double>(moved) / elapsed;
  const double remaining_ms =
      moved == 0 ? 0.0 : static_cast<double>(remaining_bytes.value_or(0)) / speed * 1000.0;
  time_remaining_millis_.store(saturating_u64(remaining_ms), std::memory_order_relaxed);
  bytes_per_second_.store(saturating_u64(speed), std::memory_order_relaxed);
}

double TransferSpeedEstimator::speed_mib_per_sec() const {
  return static_cast<double>(bytes_per_second()) * (1.0 / 1024.0) * (1.0 / 1024.0);
}

std::optional<std::chrono::milliseconds> TransferSpeedEstimator::estimated_time_remaining() const {
  const auto ms = time_remaining_millis_.load(std::memory_order_relaxed);
  // Zero stands for no estimate: nothing moved across the window, or the remaining size was
  // unknown or zero.
  if (ms == 0) return std::nullopt;
  // Capped before the cast, because the chrono count is signed and holds less than a uint64.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      std::min<std::uint64_t>(ms, std::numeric_limits<std::chrono::milliseconds::rep>::max())));
}

}  // namespace vezadivo::core
