#include <gtest/gtest.h>

#include "vezadivo_core/speed_estimator.hpp"

namespace vezadivo::core {
namespace {

using std::chrono::seconds;

const Instant kT0{};

TEST(TransferSpeedEstimator, speed_spans_the_samples_taken_so_far_then_the_window) {
  struct Case {
    std::vector<std::uint64_t> progress;  // one sample a second
    std::uint64_t bytes_per_second;
  };
  const Case cases[] = {
      {{0}, 0},                              // the first sample gives no estimate
      {{0, 1000, 3000}, 1500},               // reference stays the oldest until the ring fills
      {{0, 100, 200, 300, 400, 500, 600}, 100},  // seventh sample: reference is second 1, 500 bytes over 5 s
      {{0, 0, 0, 0, 0, 0, 0, 600}, 120},         // full window: 600 bytes over 5 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.progress.size());
    TransferSpeedEstimator e(5);
    for (std::size_t i = 0; i < c.progress.size(); ++i) {
      e.record_transfer_sample(c.progress[i], std::nullopt, kT0 + seconds(i));
    }
    EXPECT_EQ(e.bytes_per_second(), c.bytes_per_second);
  }
}

TEST(TransferSpeedEstimator, estimates_time_remaining_only_when_bytes_moved_and_remain) {
  TransferSpeedEstimator e(5);
  e.record_transfer_sample(0, 2000, kT0);
  EXPECT_EQ(e.estimated_time_remaining(), std::nullopt);
  e.record_transfer_sample(1000, 2000, kT0 + seconds(1));
  EXPECT_EQ(e.estimated_time_remaining(), std::chrono::milliseconds(2000));

  // Without a remaining count there is no estimate.
  e.record_transfer_sample(2000, std::nullopt, kT0 + seconds(2));
  EXPECT_EQ(e.estimated_time_remaining(), std::nullopt);

  // No progress against the reference clears both estimates even with bytes to come.
  TransferSpeedEstimator stalled(2);
  stalled.record_transfer_sample(0, 10, kT0);
  stalled.record_transfer_sample(500, 10, kT0 + seconds(1));
  EXPECT_NE(stalled.bytes_per_second(), 0u);
  stalled.record_transfer_sample(500, 10, kT0 + seconds(2));
  stalled.record_transfer_sample(500, 10, kT0 + seconds(3));
  EXPECT_EQ(stalled.bytes_per_second(), 0u);
  EXPECT_EQ(stalled.estimated_time_remaining(), std::nullopt);
}

TEST(TransferSpeedEstimator, reads_speed_in_mib_per_second) {
  TransferSpeedEstimator e(2);
  e.record_transfer_sample(0, std::nullopt, kT0);
  e.record_transfer_sample(1048576, std::nullopt, kT0 + seconds(1));
  EXPECT_DOUBLE_EQ(e.speed_mib_per_sec(), 1.0);
}

TEST(TransferSpeedEstimatorDeathTest, refuses_a_window_below_two) {
  for (std::size_t window : {0u, 1u}) {
    EXPECT_DEATH(TransferSpeedEstimator{window}, "window_seconds > 1");
  }
}

}  // namespace
}  // namespace vezadivo::core
