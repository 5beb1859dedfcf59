// Windowed transfer speed and time-remaining estimates over progress samples.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "vezadivo_core/clock.hpp"

namespace vezadivo::core {

// Fed about once a second from any task; read without blocking. The two estimates are stored one
// after the other, so a reader may pair a new time remaining with the previous speed.
class TransferSpeedEstimator {
 public:
  // window_seconds: samples kept; must be above 1 (a smaller window aborts: it is a programming error).
  explicit TransferSpeedEstimator(std::size_t window_seconds);

  void record_transfer_sample(std::uint64_t progress, std::optional<std::uint64_t> remaining_bytes, Instant now);

  [[nodiscard]] double speed_mib_per_sec() const;
  [[nodiscard]] std::uint64_t bytes_per_second() const { return bytes_per_second_.load(std::memory_order_relaxed); }
  // Absent when there is no estimate.
  [[nodiscard]] std::optional<std::chrono::milliseconds> estimated_time_remaining() const;

 private:
  struct Sample {
    std::uint64_t progress;
    Instant at;
  };

  mutable std::mutex mutex_;
  std::vector<Sample> ring_;  // capacity window; oldest at head_
  std::size_t head_ = 0;
  std::size_t window_;
  std::atomic<std::uint64_t> bytes_per_second_{0};
  std::atomic<std::uint64_t> time_remaining_millis_{0};
};

}  // namespace vezadivo::core
