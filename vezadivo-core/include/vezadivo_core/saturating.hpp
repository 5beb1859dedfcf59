#pragma once

#include <cstdint>
#include <limits>

namespace vezadivo::core {

// Truncation toward zero; NaN and negatives give 0, values of 2^64 or more give the maximum.
inline std::uint64_t saturating_u64(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace vezadivo::core
