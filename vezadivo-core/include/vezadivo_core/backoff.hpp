// Exponential back-off with jitter: each wait is drawn around the current interval, which then grows
// by a factor up to a maximum; once the waits would run past the maximum elapsed time, none is given.
#pragma once

#include <optional>

#include "vezadivo_core/clock.hpp"

namespace vezadivo::core {

struct BackoffParams {
  Duration initial_interval{};
  Duration max_interval{};
  double multiplier = 1.0;
  double randomization_factor = 0.0;  // a wait lies within current × (1 ± this)
  std::optional<Duration> max_elapsed_time;
};

struct ExponentialBackoff {
  Duration initial_interval{};
  Duration current_interval{};
  Duration max_interval{};
  std::optional<Duration> max_elapsed_time;
  double randomization_factor = 0.0;
  double multiplier = 1.0;
  Instant start_time;
};

// A fresh back-off at its initial interval, starting now.
[[nodiscard]] ExponentialBackoff backoff_new(const BackoffParams& params);
// Back to the initial interval, starting now.
void backoff_reset(ExponentialBackoff& backoff);
// The next wait, growing the interval; none once the wait would end past the maximum elapsed time
// (the interval grows even then).
[[nodiscard]] std::optional<Duration> backoff_next(ExponentialBackoff& backoff);

}  // namespace vezadivo::core
