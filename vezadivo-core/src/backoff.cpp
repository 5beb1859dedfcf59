// Exponential back-off with jitter.
#include "vezadivo_core/backoff.hpp"

#include <cstdint>
#include <random>
#include <span>

#include "vezadivo_core/random.hpp"
#include "vezadivo_core/saturating.hpp"

namespace vezadivo::core {
namespace {

// Whole seconds and the remaining nanoseconds of a nanosecond count, clamped to what Duration holds.
Duration backoff_duration_from_nanos(double nanos) {
  constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
  const std::uint64_t secs = saturating_u64(nanos / 1e9);
  // Splits the count into whole seconds and the rest: 1.5e9 gives secs 1 and sub 500,000,000.
  const std::uint64_t sub = saturating_u64(nanos) % kNanosPerSecond;
  const auto max_secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
  // Tested with >= before the sum is built, because at max_secs the added nanoseconds could
  // already pass Duration::max() and overflow.
  if (secs >= max_secs) return Duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(secs)) +
         std::chrono::nanoseconds(static_cast<std::int64_t>(sub));
}

double backoff_nanos_of(Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Uniform in [0, 1): the upper 53 bits of a 64-bit draw from this thread's generator.
double backoff_random_unit() {
  // Each thread seeds its own generator on its first draw, so later draws need no lock.
  thread_local std::mt19937_64 generator = [] {
    std::uint64_t seed = 0;
    fill_random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
    return std::mt19937_64(seed);
  }();
  // Dropping 11 bits leaves an integer below 2^53, which a double holds exactly, so the result
  // tops out at 1 - 2^-53 and cannot round up to 1.0.
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

}  // namespace

ExponentialBackoff backoff_new(const BackoffParams& params) {
  return ExponentialBackoff{.initial_interval = params.initial_interval,
                            .current_interval = params.initial_interval,
                            .max_interval = params.max_interval,
                            .max_elapsed_time = params.max_elapsed_time,
                            .randomization_factor = params.randomization_factor,
                            .multiplier = params.multiplier,
                            .start_time = EngineClock::now()};
}

void backoff_reset(ExponentialBackoff& backoff) {
  backoff.current_interval = backoff.initial_interval;
  // The time limit counts from here again, as for a new back-off.
  backoff.start_time = EngineClock::now();
}

std::optional<Duration> backoff_next(ExponentialBackoff& backoff) {
  const Duration elapsed = EngineClock::now() - backoff.start_time;
  // An unset max_elapsed_time means no limit. Giving up here leaves the interval as it was.
  if (backoff.max_elapsed_time && elapsed > *backoff.max_elapsed_time) return std::nullopt;

  const double r = backoff_random_unit();
  const double c = backoff_nanos_of(backoff.current_interval);
  const double delta = backoff.randomization_factor * c;
  const double low = c - delta;
  const double high = c + delta;
  // With an interval of 500 ms and a factor of 0.5, low is 250 ms and high 750 ms. The extra
  // nanosecond keeps high itself within reach although r stays below 1.
  const Duration delay = backoff_duration_from_nanos(low + r * (high - low + 1.0));

  const double max_interval = backoff_nanos_of(backoff.max_interval);
  // Dividing the cap instead of multiplying the interval decides this before anything can pass the
  // cap. With a cap of 60 s and a multiplier of 1.5 the threshold is 40 s: 30 s grows to 45 s,
  // while 45 s goes straight to 60 s. The cap binds the interval, not the delay, which jitter can
  // still lift above it.
  if (c >= max_interval / backoff.multiplier) {
    backoff.current_interval = backoff.max_interval;
  } else {
    backoff.current_interval = backoff_duration_from_nanos(c * backoff.multiplier);
  }

  // The interval grows even when this delay is refused.
  if (backoff.max_elapsed_time && elapsed + delay > *backoff.max_elapsed_time) return std::nullopt;
  return delay;
}

}  // namespace vezadivo::core
