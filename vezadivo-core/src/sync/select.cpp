// Random starting branch for fair_select.
#include "vezadivo_core/sync/select.hpp"

#include "vezadivo_core/random.hpp"

#include <cstdint>
#include <random>
#include <span>

namespace vezadivo::core::detail {

// Picks a starting index uniformly from 0 to branches - 1, using a generator that each thread
// seeds once from fill_random_bytes; branches must be at least 1.
std::size_t select_first_branch(std::size_t branches) {
  thread_local std::minstd_rand generator = [] {
    std::uint32_t seed = 0;
    fill_random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
    return std::minstd_rand(seed);
  }();
  return std::uniform_int_distribution<std::size_t>(0, branches - 1)(generator);
}

}  // namespace vezadivo::core::detail
